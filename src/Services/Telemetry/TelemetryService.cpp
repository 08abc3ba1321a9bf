/*
 * Queues telemetry events in memory and uploads them as JSON batches. track() stamps an event, may
 * copy recent breadcrumbs into it, and queues it under a sequence number. flushInternal() copies
 * the front of the queue into a batch, sends it with a bearer token, and removes those events only
 * after a success answer, so a failed upload leaves them for a later flush. Both paths share the
 * queue on the main thread, which means that it can grow or lose its oldest events while a request
 * is under way.
 */
#include "Services/Telemetry/TelemetryService.h"

#include "Async/Clock.h"
#include "Async/MainThread.h"
#include "Core/BuildInfo.h"
#include "Core/JsonWriter.h"
#include "Core/ServerEnvironment.h"
#include "Services/Auth/TokenStorageProtocol.h"
#include "Services/Network/AccessTokenRefresh.h"
#include "Services/Network/HttpTransport.h"
#include "Services/ServiceContainer.h"
#include "Services/Telemetry/AnyCodable.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSysInfo>
#include <QUrl>

#include <set>

TelemetryService::Config TelemetryService::Config::production()
{
    return Config {ServerEnvironment::apiBaseURL()};
}

// The transport takes its address from m_config, so m_config must stay declared before
// m_transport. As a child object the transport is deleted with the service.
TelemetryService::TelemetryService(std::shared_ptr<TokenStorageProtocol> tokenStorage, std::optional<Config> config,
                                   QObject* parent)
    : QObject(parent)
    , m_config(config ? *config : Config::production())
    , m_tokenStorage(tokenStorage ? std::move(tokenStorage) : ServiceContainer::defaultTokenStorageForCurrentEnvironment())
    , m_transport(new HttpTransport(QUrl(m_config.apiBaseURL), {}, this))
{
}

TelemetryService::~TelemetryService() = default;

TelemetryService& TelemetryService::shared()
{
    static TelemetryService* instance = new TelemetryService();
    return *instance;
}

// --- tracking ---------------------------------------------------------------------

void TelemetryService::track(const QString& name, const QString& level, const std::optional<QString>& runId,
                             const std::optional<QString>& sessionId, const QVariantMap& data, bool includeBreadcrumbs)
{
    if (!isMainThread()) {
        // The service may be gone by the time the main thread runs the posted call. The arguments
        // are copied into it, and the timestamp is taken when it runs, not when the caller asked.
        QPointer<TelemetryService> self(this);
        postToMainThread([self, name, level, runId, sessionId, data, includeBreadcrumbs] {
            if (self)
                self->track(name, level, runId, sessionId, data, includeBreadcrumbs);
        });
        return;
    }
    if (ServiceContainer::isTestMode())
        return;

    Event event;
    event.name = name;
    event.ts = Clock::shared().wallNow();
    event.level = level;
    event.runId = runId;
    event.sessionId = sessionId;
    event.data = data;
    // Taken before this event's own breadcrumb is added.
    if (includeBreadcrumbs)
        event.breadcrumbs = recentBreadcrumbs(breadcrumbsPerEvent);
    addBreadcrumb(name, runId, data);
    enqueue(std::move(event));
}

void TelemetryService::enqueue(Event event)
{
    // Numbers start at 1 and are not reused, so flushInternal() can recognise the events it sent
    // even after the front of the queue has moved.
    event.sequence = m_nextSequence++;
    m_pending.push_back(std::move(event));
    // The oldest events give way: with 100 queued, adding one more drops the first.
    while (m_pending.size() > size_t(queueCapacity))
        m_pending.pop_front();
}

void TelemetryService::addBreadcrumb(const QString& name, const std::optional<QString>& runId, const QVariantMap& data)
{
    Breadcrumb breadcrumb;
    breadcrumb.name = name;
    breadcrumb.ts = Clock::shared().wallNow();
    breadcrumb.runId = runId;
    // An empty map leaves the field unset, and writeBreadcrumb() then omits the key.
    if (!data.isEmpty())
        breadcrumb.data = data;
    m_breadcrumbs.push_back(std::move(breadcrumb));
    while (m_breadcrumbs.size() > size_t(breadcrumbCapacity))
        m_breadcrumbs.pop_front();
}

std::vector<TelemetryService::Breadcrumb> TelemetryService::recentBreadcrumbs(int limit) const
{
    // A negative limit counts as zero. With 150 breadcrumbs held and a limit of 25, the result is
    // the last 25, oldest first.
    const size_t count = std::min(m_breadcrumbs.size(), size_t(std::max(limit, 0)));
    return std::vector<Breadcrumb>(m_breadcrumbs.end() - qsizetype(count), m_breadcrumbs.end());
}

// --- upload -----------------------------------------------------------------------

QCoro::Task<void> TelemetryService::flush()
{
    co_await flushInternal(3, true);
}

QCoro::Task<void> TelemetryService::flushAfterTranscription()
{
    // Four batches of 25 empty a full queue of 100, so ten leave room for a token retry and new
    // arrivals; flush() stops after 75 events.
    co_await flushInternal(10, true);
}

QCoro::Task<void> TelemetryService::flushInternal(int maxRequests, bool allowTokenRefreshRetry)
{
    // A second flush returns at once instead of waiting. Running both would send the same front
    // events twice.
    if (m_isFlushing)
        co_return;
    m_isFlushing = true;
    QPointer<TelemetryService> self(this);
    // Clears the flag on every way out.
    struct FlushingReset {
        // Guarded because the service may be destroyed while the coroutine is suspended; the flag
        // is then gone too.
        QPointer<TelemetryService> service;
        ~FlushingReset()
        {
            if (service)
                service->m_isFlushing = false;
        }
    } reset {self};

    if (m_pending.empty())
        co_return;
    std::optional<QString> token = m_tokenStorage->accessToken();
    if (!token)
        co_return;
    if (maxRequests < 1)
        co_return;
    int remaining = maxRequests;
    bool refreshed = false;

    const QUrl address(m_config.apiBaseURL + QStringLiteral("/telemetry/events"));
    if (!address.isValid() || address.scheme().isEmpty() || address.host().isEmpty())
        co_return;

    for (;;) {
        Batch batch;
        batch.client = buildClientInfo();
        const size_t count = std::min(m_pending.size(), size_t(eventsPerRequest));
        // A copy: the events stay in m_pending until the server accepts them. With 60 queued,
        // successive rounds send 25, 25 and 10.
        batch.events.assign(m_pending.begin(), m_pending.begin() + qsizetype(count));

        // The bearer header is added by hand below, from the token that this loop holds and may
        // replace after a 401.
        HttpRequest request = HttpRequest::make("POST", QStringLiteral("/telemetry/events")).withoutAuthorization();
        request.body = encodeBatch(batch);
        request.contentType = "application/json";
        request.withHeader("Authorization", "Bearer " + token->toUtf8()).withTimeout(requestTimeout);

        const HttpResponse response = co_await m_transport->send(std::move(request));
        // Must come before any use of a member, since the service may have been destroyed during
        // the wait.
        if (!self)
            co_return;
        if (!response.hasAnswer())
            co_return;

        // One refresh per flush; a second 401 ends it. The rejected request counts against the
        // limit, so with a limit of 1 there is no retry. A retry builds its batch afresh from the
        // queue as it is by then.
        if (response.statusCode == 401) {
            if (!allowTokenRefreshRetry || refreshed)
                co_return;
            co_await AccessTokenRefresh::run(); // its outcome makes no difference here
            if (!self)
                co_return;
            token = m_tokenStorage->accessToken();
            if (!token)
                co_return;
            if (m_pending.empty())
                co_return;
            refreshed = true;
            if (--remaining <= 0)
                co_return;
            continue;
        }

        if (!response.isSuccess())
            co_return;

        // Remove exactly the events that were sent: while the batch travelled,
        // the capacity rule may have dropped some of them already.
        std::set<quint64> sent;
        // Example: 1 to 100 are queued and 1 to 25 are sent; ten new events meanwhile push out 1
        // to 10. Erasing the first 25 entries would then also take 26 to 35, which were not sent.
        for (const Event& event : batch.events)
            sent.insert(event.sequence);
        std::erase_if(m_pending, [&sent](const Event& event) { return sent.count(event.sequence) > 0; });
        (void)readIngestResponse(response.body);

        if (m_pending.empty())
            co_return;
        if (--remaining <= 0)
            co_return;
    }
}

// --- wire format ------------------------------------------------------------------

TelemetryService::ClientInfo TelemetryService::buildClientInfo()
{
    ClientInfo info;
    info.platform = QStringLiteral("macos");
    const QString version = murmeloVersion();
    info.appVersion = version.isEmpty() ? QStringLiteral("unknown") : version;
    // This build has no separate build number.
    info.build = std::nullopt;
    const QString os = QSysInfo::prettyProductName();
    if (!os.isEmpty())
        info.osVersion = os;
    info.deviceModel = readHardwareModel();
    return info;
}

std::optional<QString> TelemetryService::readHardwareModel(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Reads at most 4096 bytes and cuts at the first zero byte. A file that holds only a newline
    // ends up empty and counts as no model.
    QByteArray bytes = file.read(4096);
    const qsizetype zero = bytes.indexOf('\0');
    if (zero >= 0)
        bytes.truncate(zero);
    // The kernel ends the value with a newline; nothing else is trimmed.
    if (bytes.endsWith('\n'))
        bytes.chop(1);
    if (bytes.isEmpty())
        return std::nullopt;
    return QString::fromUtf8(bytes);
}

void TelemetryService::writeBreadcrumb(JsonWriter& writer, const Breadcrumb& breadcrumb)
{
    writer.beginObject();
    writer.member(QStringLiteral("name"), breadcrumb.name);
    if (breadcrumb.ts)
        writer.member(QStringLiteral("ts"), JsonWriter::isoTimestamp(*breadcrumb.ts));
    if (breadcrumb.runId)
        writer.member(QStringLiteral("run_id"), *breadcrumb.runId);
    if (breadcrumb.data) {
        writer.key(QStringLiteral("data"));
        AnyCodable::writeMap(writer, *breadcrumb.data);
    }
    writer.endObject();
}

void TelemetryService::writeEvent(JsonWriter& writer, const Event& event)
{
    writer.beginObject();
    writer.member(QStringLiteral("name"), event.name);
    if (event.ts)
        writer.member(QStringLiteral("ts"), JsonWriter::isoTimestamp(*event.ts));
    writer.member(QStringLiteral("level"), event.level);
    if (event.runId)
        writer.member(QStringLiteral("run_id"), *event.runId);
    if (event.sessionId)
        writer.member(QStringLiteral("session_id"), *event.sessionId);
    // Written even for an empty map, as {}, unlike the data of a breadcrumb.
    writer.key(QStringLiteral("data"));
    AnyCodable::writeMap(writer, event.data);
    // Unset means breadcrumbs were not asked for, and the key is left out. Asked for when none
    // existed yet, they are written as [].
    if (event.breadcrumbs) {
        writer.key(QStringLiteral("breadcrumbs"));
        writer.beginArray();
        for (const Breadcrumb& breadcrumb : *event.breadcrumbs)
            writeBreadcrumb(writer, breadcrumb);
        writer.endArray();
    }
    writer.endObject();
}

// Values that are not known are left out rather than written as null.
void TelemetryService::writeClientInfo(JsonWriter& writer, const ClientInfo& client)
{
    writer.beginObject();
    writer.member(QStringLiteral("platform"), client.platform);
    writer.member(QStringLiteral("app_version"), client.appVersion);
    if (client.build)
        writer.member(QStringLiteral("build"), *client.build);
    if (client.osVersion)
        writer.member(QStringLiteral("os_version"), *client.osVersion);
    if (client.deviceModel)
        writer.member(QStringLiteral("device_model"), *client.deviceModel);
    writer.endObject();
}

// Gives {"client":{...},"events":[...]}, with the events in queue order. It uses no state of the
// service.
QByteArray TelemetryService::encodeBatch(const Batch& batch)
{
    JsonWriter writer;
    writer.beginObject();
    writer.key(QStringLiteral("client"));
    writeClientInfo(writer, batch.client);
    writer.key(QStringLiteral("events"));
    writer.beginArray();
    for (const Event& event : batch.events)
        writeEvent(writer, event);
    writer.endArray();
    writer.endObject();
    return writer.data();
}

// flushInternal() ignores the result, so a success status with an unreadable body still counts as
// delivered.
std::optional<TelemetryService::IngestResponse> TelemetryService::readIngestResponse(const QByteArray& body)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonValue accepted = document.object().value(QStringLiteral("accepted"));
    if (!accepted.isDouble())
        return std::nullopt;
    const double number = accepted.toDouble();
    // The cast drops the fraction, so 25.0 passes and 25.5 is refused.
    if (number != double(qint64(number)))
        return std::nullopt;
    return IngestResponse {accepted.toInteger()};
}
