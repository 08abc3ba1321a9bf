#pragma once

#include <QObject>

#include <memory>

#include "Services/Metrics/MetricsServiceProtocol.h"

class HttpTransport;
struct HttpRequest;
struct HttpResponse;
class TokenStorageProtocol;

// The client of the user's usage statistics: totals for a period from
// "/metrics/stats", or, for a custom range, added up from the raw usage
// records of "/metrics". Lives on the main thread; calls do not share state.
class MetricsService : public QObject, public MetricsServiceProtocol {
    Q_OBJECT
public:
    struct Config {
        QString apiBaseURL;
        static Config production();
    };

    static constexpr std::chrono::milliseconds requestTimeout {30'000};
    static constexpr qint64 pageLimit = 100;
    static constexpr qint64 weekSeconds = 604'800;

    // A null storage means the environment's default token storage.
    explicit MetricsService(std::shared_ptr<TokenStorageProtocol> tokenStorage = nullptr,
        std::optional<Config> config = std::nullopt, QObject* parent = nullptr);
    ~MetricsService() override;

    static std::shared_ptr<MetricsService> shared();

    bool isReporting() const override { return m_isReporting; }
    std::optional<MetricsError> lastError() const override { return m_lastError; }

    QCoro::Task<UserStats> fetchUserStats(std::optional<QString> period) override;
    QCoro::Task<UserStats> fetchUserStats(
        std::optional<QString> period, std::optional<QDateTime> from, std::optional<QDateTime> to) override;
    QCoro::Task<UserStats> fetchUserStatsCustomRange(QDateTime from, QDateTime to) override;

    // RFC 3339 with milliseconds in UTC: 2026-03-04T05:06:07.890Z.
    static QString formatISO8601(const QDateTime& time);
    // Strict readers of the record dates: with a fraction of any length, or
    // without one. Both require a zone ("Z" or an offset).
    static std::optional<QDateTime> parseISO8601(const QString& text);
    static std::optional<QDateTime> parseISO8601NoFraction(const QString& text);

private:
    struct MetricsRecord;
    struct MetricsListResponse;

    QCoro::Task<UserStats> fetchStats(
        std::optional<QString> period, std::optional<QDateTime> from, std::optional<QDateTime> to, bool allowRefresh);
    QCoro::Task<MetricsListResponse> fetchMetricsPage(
        QString accessToken, qint64 page, qint64 limit, QString period, bool allowRefresh);
    // An HTTP answer, or the transport failure as networkError.
    QCoro::Task<HttpResponse> send(HttpRequest request);

    bool m_isReporting = false;
    std::optional<MetricsError> m_lastError;
    Config m_config;
    std::shared_ptr<TokenStorageProtocol> m_tokenStorage;
    HttpTransport* m_transport;
};
