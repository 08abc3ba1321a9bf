#pragma once

#include "Data/Persistence/ModelContext.h"
#include "Data/Persistence/StoreReadWorker.h"

#include <functional>
#include <optional>
#include <vector>

// Runs the history's list reads on a worker thread (see StoreReadWorker), so
// that the GUI thread never waits for a search; a newer keystroke's ticket
// drops an older read.
class HistoryListReader : public StoreReadWorker {
public:
    // Rows found, or none when the read failed (the page keeps what it shows).
    using Answer = std::function<void(std::optional<std::vector<ModelContext::Row>>)>;
    // Which rows to keep; runs on the worker, so it must hold no shared state.
    using RowFilter = std::function<bool(const ModelContext::Row&)>;

    explicit HistoryListReader(QString storePath, QObject* parent = nullptr);

    // Queues a read of query (rows that keep refuses are left out, on the
    // worker); answer runs on receiver's thread.
    void read(ModelContext::RowsQuery query, RowFilter keep, Ticket ticket, QObject* receiver, Answer answer);
};
