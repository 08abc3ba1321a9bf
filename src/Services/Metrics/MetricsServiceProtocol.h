/*
 * Sets out how callers fetch usage totals as coroutines without depending on the class that sends
 * the requests. Totals are asked for by period with optional bounds, or by a custom range that
 * needs both ends.
 */
#pragma once

#include <QDateTime>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

#include "Services/Metrics/MetricsError.h"
#include "Services/Metrics/UserStats.h"

// The usage-statistics client as the recording side effects hold it. The
// operations throw MetricsError.
class MetricsServiceProtocol {
public:
    // Virtual, so that an implementation can be deleted through this type.
    virtual ~MetricsServiceProtocol() = default;

    virtual bool isReporting() const = 0;
    virtual std::optional<MetricsError> lastError() const = 0;

    virtual QCoro::Task<UserStats> fetchUserStats(std::optional<QString> period) = 0;
    virtual QCoro::Task<UserStats> fetchUserStats(
        std::optional<QString> period, std::optional<QDateTime> from, std::optional<QDateTime> to)
        = 0;
    virtual QCoro::Task<UserStats> fetchUserStatsCustomRange(QDateTime from, QDateTime to) = 0;
};
