#pragma once

#include "Async/AsyncEvent.h"
#include "Data/Persistence/ModelContext.h"
#include "Data/Persistence/StoreReadWorker.h"

#include <QVariantList>

#include <memory>
#include <optional>
#include <vector>

// Runs a push's reads of values ahead of the main thread, on a worker thread
// with a read connection of its own (see StoreReadWorker): the pages of a long
// history may have left the system's page cache since they were written, and
// reading them back waits for the disk. Reads run in the order they are asked
// for, each to its end (no newer read drops an older one).
class SyncPushReader : public StoreReadWorker {
public:
    // A read under way. `done` is set once it has ended, also when it never ran
    // (the reader went first); `values` holds its rows when it succeeded.
    struct Read {
        AsyncEvent done;
        std::optional<std::vector<QVariantList>> values;
    };

    explicit SyncPushReader(QString storePath, QObject* parent = nullptr);

    // The rows of query, as ModelContext::fetchValuesOn() reads them.
    std::shared_ptr<Read> values(ModelContext::ValuesQuery query);
};
