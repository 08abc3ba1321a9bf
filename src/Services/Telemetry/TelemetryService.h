#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <QCoro/QCoroTask>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

class HttpTransport;
class JsonWriter;
class TokenStorageProtocol;

// The process-wide telemetry queue. Tracking an event only queues it in memory
// and leaves a breadcrumb; the queue goes to the service's "/telemetry/events"
// in batches of 25 when a caller asks for a flush. Nothing is written to disk.
// Lives on the main thread; track() may be called from any thread.
class TelemetryService : public QObject {
    Q_OBJECT
public:
    struct Config {
        QString apiBaseURL; // no trailing slash
        static Config production();
    };

    struct Breadcrumb {
        QString name;
        std::optional<QDateTime> ts;
        std::optional<QString> runId;
        std::optional<QVariantMap> data; // absent when the event had no data
    };

    struct Event {
        QString name;
        std::optional<QDateTime> ts;
        QString level;
        std::optional<QString> runId;
        std::optional<QString> sessionId;
        QVariantMap data;
        std::optional<std::vector<Breadcrumb>> breadcrumbs;
        quint64 sequence = 0; // identifies a queued event; not sent
    };

    struct ClientInfo {
        QString platform;
        QString appVersion;
        std::optional<QString> build;
        std::optional<QString> osVersion;
        std::optional<QString> deviceModel;
    };

    struct Batch {
        ClientInfo client;
        std::vector<Event> events;
    };

    struct IngestResponse {
        qint64 accepted = 0;
    };

    static constexpr int queueCapacity = 100;
    static constexpr int breadcrumbCapacity = 150;
    static constexpr int breadcrumbsPerEvent = 25;
    static constexpr int eventsPerRequest = 25;
    static constexpr std::chrono::milliseconds requestTimeout {15'000};

    // A null storage means the environment's default token storage.
    explicit TelemetryService(std::shared_ptr<TokenStorageProtocol> tokenStorage = nullptr,
                              std::optional<Config> config = std::nullopt, QObject* parent = nullptr);
    ~TelemetryService() override;

    static TelemetryService& shared();

    // Queues an event with the current time and adds its breadcrumb. Does
    // nothing in the test mode. From another thread the call is handed to the
    // main thread.
    void track(const QString& name, const QString& level, const std::optional<QString>& runId = std::nullopt,
               const std::optional<QString>& sessionId = std::nullopt, const QVariantMap& data = {},
               bool includeBreadcrumbs = false);

    // Upload up to 3 (flush) or 10 (flushAfterTranscription) batches.
    QCoro::Task<void> flush();
    QCoro::Task<void> flushAfterTranscription();

    // State, for diagnostics and tests.
    const std::deque<Event>& pending() const { return m_pending; }
    const std::deque<Breadcrumb>& breadcrumbs() const { return m_breadcrumbs; }
    bool isFlushing() const { return m_isFlushing; }

    // The wire format.
    static ClientInfo buildClientInfo();
    static std::optional<QString> readHardwareModel(const QString& path = QStringLiteral("/sys/class/dmi/id/product_name"));
    static QByteArray encodeBatch(const Batch& batch);
    static void writeEvent(JsonWriter& writer, const Event& event);
    static void writeBreadcrumb(JsonWriter& writer, const Breadcrumb& breadcrumb);
    static void writeClientInfo(JsonWriter& writer, const ClientInfo& client);
    static std::optional<IngestResponse> readIngestResponse(const QByteArray& body);

private:
    void enqueue(Event event);
    void addBreadcrumb(const QString& name, const std::optional<QString>& runId, const QVariantMap& data);
    std::vector<Breadcrumb> recentBreadcrumbs(int limit) const;
    QCoro::Task<void> flushInternal(int maxRequests, bool allowTokenRefreshRetry);

    Config m_config;
    std::shared_ptr<TokenStorageProtocol> m_tokenStorage;
    std::deque<Event> m_pending;
    std::deque<Breadcrumb> m_breadcrumbs;
    bool m_isFlushing = false;
    quint64 m_nextSequence = 1;
    HttpTransport* m_transport;
};
