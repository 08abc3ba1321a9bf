#pragma once

#include "Data/Persistence/ModelContext.h"
#include "Data/Persistence/StoreReadWorker.h"
#include "Features/Usage/UsageData.h"

#include <functional>
#include <optional>
#include <vector>

// Reads the usage page's daily points on a worker thread (see StoreReadWorker),
// so that a range of years of records never holds up the GUI thread. The rows
// are read and tallied into days there; a newer range's ticket drops an older
// read.
class UsageSeriesReader : public StoreReadWorker {
public:
    // The points, or none when the read failed.
    using Answer = std::function<void(std::optional<std::vector<DailyPoint>>)>;

    explicit UsageSeriesReader(QString storePath, QObject* parent = nullptr);

    // Queues a read of query (a UsageData::dailySeriesQuery()) whose rows become
    // the points of window up to today; answer runs on receiver's thread.
    void read(ModelContext::RowsQuery query, UsageData::DayWindow window, QDate today, Ticket ticket,
              QObject* receiver, Answer answer);
};
