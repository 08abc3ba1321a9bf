#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class FakeService;
struct FakeRequest;

// The usage-statistics endpoints of the test peer under /api/v1, answered from
// `records`, the usage records the service keeps (newest first, as it lists
// them): "/metrics/stats" adds up the records of the period ("today" since the
// start of the day, "week" and "month" the last 7 or 30 days, else all of them)
// and of its "from"/"to" bounds, the this-week figures over the last seven days;
// "/metrics" pages through them by "page" and "limit", answering "items",
// "total", "page", "limit" and "pages", or 422 when either is not a positive
// number. With an account lookup only the records of the account whose access
// token the request bears count. Tests script other answers with route().
class FakeMetricsPeer : public QObject {
public:
    static inline const QString statsPath = QStringLiteral("/api/v1/metrics/stats");
    static inline const QString listPath = QStringLiteral("/api/v1/metrics");

    // The account an access token belongs to, if any.
    using AccountOfToken = std::function<std::optional<QString>(const QString& accessToken)>;

    explicit FakeMetricsPeer(FakeService& service, QObject* parent = nullptr, AccountOfToken lookup = {});

    QList<QJsonObject> records;

    // Adds the record of a session the service served just now, before the others.
    void recordSession(const QString& userId, qint64 durationMs, qint64 wordCount);
    // The account whose access token a request bears; none without an account lookup.
    std::optional<QString> accountOf(const FakeRequest& request) const;

    static QJsonObject record(
        const QString& createdAt, qint64 durationMs, qint64 wordCount, const QString& userId = QStringLiteral("user-1"));
    // The totals of no record at all: every figure 0.
    static QJsonObject emptyStats();

private:
    QList<QJsonObject> recordsFor(const FakeRequest& request) const;

    AccountOfToken m_accountOf;
};
