#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

class FakeService;

// The usage-statistics endpoints of the test peer under /api/v1:
// "/metrics/stats" answers `stats`; "/metrics" pages through `records` (kept
// newest first) by "page" and "limit", answering "items", "total", "page",
// "limit" and "pages", or 422 when either is not a positive number. Tests
// script other answers with route().
class FakeMetricsPeer : public QObject {
public:
    static inline const QString statsPath = QStringLiteral("/api/v1/metrics/stats");
    static inline const QString listPath = QStringLiteral("/api/v1/metrics");

    explicit FakeMetricsPeer(FakeService& service, QObject* parent = nullptr);

    QJsonObject stats;
    QList<QJsonObject> records;

    static QJsonObject record(const QString& createdAt, qint64 durationMs, qint64 wordCount);
};
