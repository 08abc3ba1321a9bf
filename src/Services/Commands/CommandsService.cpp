/*
 * Talks to the service's command endpoints and keeps a local list of the account's presets. Each
 * call builds an authorized request, sends it, retries once after a token refresh on a 401, and
 * decodes the answer or throws a CommandsServiceError. Preset calls then update the cache, but
 * only if the account generation they noted at the start still holds. An account change raises
 * that generation, empties the cache and starts a reload.
 */
#include "Services/Commands/CommandsService.h"

#include "Core/NotificationNames.h"
#include "Core/ServerEnvironment.h"
#include "Services/ServiceContainer.h"
#include "Services/Auth/TokenStorageProtocol.h"
#include "Services/Logging/LoggingService.h"
#include "Services/Network/AccessTokenRefresh.h"
#include "Services/Network/JsonFieldReader.h"

#include "Async/TaskHandle.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QStringDecoder>

namespace {

const QString kCategory = QStringLiteral("Commands");
// Not owned; while it is null, shared() falls back to its own instance.
CommandsService* g_installed = nullptr;

// Request bodies use snake-case keys, unlike CommandPreset::toJson(), so the two cannot stand in
// for each other.
QJsonObject presetBody(
    const QString& name, const QString& triggerPhrase, const QString& prompt, const QString& modelPreference)
{
    return QJsonObject {
        {QStringLiteral("name"), name},
        {QStringLiteral("trigger_phrase"), triggerPhrase},
        {QStringLiteral("prompt"), prompt},
        {QStringLiteral("model_preference"), modelPreference},
    };
}

QJsonObject testBody(const QString& text, const QString& prompt, const QString& modelPreference)
{
    return QJsonObject {
        {QStringLiteral("text"), text},
        {QStringLiteral("prompt"), prompt},
        {QStringLiteral("model_preference"), modelPreference},
    };
}

// The body as UTF-8 text; none when it is not valid UTF-8.
std::optional<QString> utf8Text(const QByteArray& body)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(body);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// The "detail" text when the body is a JSON object whose values are all
// strings and that holds it; otherwise the whole body as text.
std::optional<QString> errorMessage(const QByteArray& body)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error == QJsonParseError::NoError && document.isObject()) {
        const QJsonObject object = document.object();
        bool allStrings = true;
        // {"detail":"Not found"} yields "Not found", while {"detail":"Not found","code":4} has a
        // value that is no string and yields the whole body.
        for (auto it = object.begin(); it != object.end() && allStrings; ++it)
            allStrings = it.value().isString();
        if (allStrings && object.contains(QStringLiteral("detail")))
            return object.value(QStringLiteral("detail")).toString();
    }
    return utf8Text(body);
}

void setAuthorization(HttpRequest& request, const QString& token)
{
    // Any earlier header is removed, whatever its letter case, so that a retry does not carry the
    // old token beside the new one.
    request.headers.removeIf(
        [](const auto& header) { return header.first.compare("Authorization", Qt::CaseInsensitive) == 0; });
    request.withHeader("Authorization", "Bearer " + token.toUtf8());
}

} // namespace

// --- cache -------------------------------------------------------------------------

QList<CommandPreset> PresetsCache::get() const
{
    QMutexLocker lock(&m_lock);
    return m_storage;
}

void PresetsCache::set(QList<CommandPreset> presets)
{
    QMutexLocker lock(&m_lock);
    // After the swap the parameter holds the old list, which is therefore released after the lock.
    m_storage.swap(presets);
}

// A known id is replaced in place and keeps its position; a new one goes to the end, whatever its
// sortOrder.
void PresetsCache::upsert(const CommandPreset& preset)
{
    QMutexLocker lock(&m_lock);
    for (CommandPreset& held : m_storage) {
        if (held.id == preset.id) {
            held = preset;
            return;
        }
    }
    m_storage.append(preset);
}

void PresetsCache::remove(const QString& id)
{
    QMutexLocker lock(&m_lock);
    m_storage.removeIf([&id](const CommandPreset& held) { return held.id == id; });
}

// --- service -----------------------------------------------------------------------

CommandsService::Config CommandsService::Config::production()
{
    return Config {ServerEnvironment::apiBaseURL()};
}

// A null token storage selects the environment's default. The transport is built from m_config, so
// m_config has to be declared before it.
CommandsService::CommandsService(
    std::shared_ptr<TokenStorageProtocol> tokenStorage, std::optional<Config> config, QObject* parent)
    : QObject(parent)
    , m_config(config ? *config : Config::production())
    , m_tokenStorage(
          tokenStorage ? std::move(tokenStorage) : ServiceContainer::defaultTokenStorageForCurrentEnvironment())
    , m_transport(new HttpTransport(QUrl(m_config.apiBaseURL), {}, this))
{
}

CommandsService::~CommandsService()
{
    if (m_accountObserver)
        NotificationCenter::shared().removeObserver(*m_accountObserver);
}

CommandsService& CommandsService::shared()
{
    if (g_installed)
        return *g_installed;
    // The fallback instance is created on first use and is not deleted, so it stays usable while
    // other statics are destroyed at exit.
    static CommandsService* instance = new CommandsService();
    return *instance;
}

void CommandsService::setShared(CommandsService* service)
{
    g_installed = service;
}

void CommandsService::observeAccountChanges()
{
    // A second call changes nothing, so one account change does not cause two reloads.
    if (m_accountObserver)
        return;
    m_accountObserver
        = NotificationCenter::shared().observe(NotificationNames::authUserDidChange, this, [this](const Notification&) {
              // The order matters: the reload notes the generation when it starts, and a reset
              // after that would make its result look outdated.
              resetCache();
              reloadCache();
          });
}

void CommandsService::resetCache()
{
    // Raising the number makes answers still on their way for the former account miss the cache.
    ++m_accountGeneration;
    m_cachedPresets.set({});
}

void CommandsService::reloadCache()
{
    // Without a token there is nothing to ask for, and after a reset the cache simply stays empty.
    if (!m_tokenStorage->accessToken())
        return;
    // The task does not keep the service alive, so it checks through a guarded pointer that the
    // service still exists.
    QPointer<CommandsService> self(this);
    TaskHandle::start([self](CancellationToken) -> QCoro::Task<void> {
        if (!self)
            co_return;
        try {
            auto fetching = self->fetchPresets();
            const QList<CommandPreset> presets = co_await std::move(fetching);
            logInfo(QStringLiteral("Presets cache loaded: %1 presets").arg(presets.size()), kCategory);
        } catch (...) {
            // No caller waits for this task, so each exception ends here as a log line. The cache
            // is set only after a full decode, so a failure leaves it unchanged.
            logWarning(QStringLiteral("Presets cache not loaded; it stays as it was"), kCategory);
        }
    });
}

// An id of "a1" with the suffix "/toggle" gives "/commands/presets/a1/toggle". The empty path
// returned for a refused id makes makeRequest() throw invalidURL, so nothing is sent.
QString CommandsService::presetPath(const QString& id, const QString& suffix)
{
    // An id that would name this folder or its parent is no preset.
    if (id.isEmpty() || id == QLatin1String(".") || id == QLatin1String(".."))
        return {};
    return QStringLiteral("/commands/presets/") + HttpTransport::pathSegment(id) + suffix;
}

HttpRequest CommandsService::makeRequest(const QString& path, const QByteArray& method) const
{
    // The token is checked first, so a signed-out caller gets notAuthenticated even when the path
    // is bad too.
    const std::optional<QString> token = m_tokenStorage->accessToken();
    if (!token)
        throw CommandsServiceError::notAuthenticated();
    if (path.isEmpty())
        throw CommandsServiceError::invalidURL();
    // This URL only serves the check; the request itself carries the path, and the transport was
    // given the base URL.
    const QUrl url(m_config.apiBaseURL + path, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        throw CommandsServiceError::invalidURL();
    // The header is set here from the token just read. The timeout is a starting value that send()
    // replaces.
    HttpRequest request = HttpRequest::make(method, path).withoutAuthorization().withTimeout(processingTimeout);
    setAuthorization(request, *token);
    return request;
}

// The parameters are taken by value because the coroutine may outlive the caller's temporaries.
QCoro::Task<HttpResponse> CommandsService::send(
    QByteArray method, QString path, std::optional<QJsonObject> body, std::chrono::milliseconds timeout)
{
    HttpRequest request = makeRequest(path, method);
    request.withTimeout(timeout);
    if (body)
        request.withJson(*body);
    auto performing = perform(std::move(request), true);
    auto result = co_await std::move(performing);
    co_return result;
}

QCoro::Task<HttpResponse> CommandsService::perform(HttpRequest request, bool allowRefresh)
{
    QPointer<CommandsService> self(this);
    // The request is moved into the transport, so a copy is kept for a second attempt.
    const HttpRequest retry = request;
    auto sending = m_transport->send(std::move(request));
    HttpResponse response = co_await std::move(sending);
    // The service may have been destroyed during the await; this must be tested before any member
    // is used.
    if (!self)
        throw CommandsServiceError::transportFailed(QStringLiteral("cancelled"));
    if (!response.hasAnswer())
        throw CommandsServiceError::transportFailed(response.failureDescription());

    if (response.statusCode == 401 && allowRefresh) {
        logInfo(QStringLiteral("Access token expired, attempting refresh"), kCategory);
        auto refreshing = AccessTokenRefresh::attempt();
        const std::exception_ptr failure = (co_await std::move(refreshing)).failure;
        // A failed refresh reaches the caller as its own exception, not as the 401 that led to it.
        if (failure)
            std::rethrow_exception(failure);
        if (!self)
            throw CommandsServiceError::transportFailed(QStringLiteral("cancelled"));
        // The token is read again from the storage, since the one in the kept request was just
        // refused.
        const std::optional<QString> token = m_tokenStorage->accessToken();
        if (!token)
            throw CommandsServiceError::notAuthenticated();
        HttpRequest again = retry;
        setAuthorization(again, *token);
        // With refreshing switched off, a second 401 falls through to serverError, so one call
        // sends its request at most twice.
        auto resending = perform(std::move(again), false);
        auto result = co_await std::move(resending);
        co_return result;
    }
    if (response.isSuccess())
        co_return response;

    // The message may echo what the user typed: the log gets its length only.
    const std::optional<QString> message = errorMessage(response.body);
    logError(QStringLiteral("[Commands] HTTP %1: ").arg(response.statusCode)
            + (message ? QStringLiteral("message of %1 characters").arg(message->size()) : QStringLiteral("no body")),
        kCategory);
    throw CommandsServiceError::serverError(response.statusCode, message);
}

// Parse and field errors are logged and turned into decodingFailed, so callers need not know
// JsonReadError. Other exceptions pass through.
template <typename T> T CommandsService::decode(const QByteArray& body, T (*read)(const QJsonValue&))
{
    try {
        return read(JsonFieldReader::parse(body));
    } catch (const JsonReadError& error) {
        logError(QStringLiteral("[Commands] Decode error: ") + error.description(), kCategory);
        throw CommandsServiceError::decodingFailed(error.description());
    }
}

QList<CommandPreset> CommandsService::readPresetList(const QJsonValue& value)
{
    const QJsonArray array = JsonFieldReader::asArray(value);
    QList<CommandPreset> presets;
    presets.reserve(array.size());
    for (qsizetype i = 0; i < array.size(); ++i) {
        try {
            presets.append(CommandPreset::read(array.at(i)));
        } catch (const JsonReadError& error) {
            // One bad entry fails the whole list. The index counts from zero, so "Item 2: " points
            // at the third preset.
            throw JsonReadError(QStringLiteral("Item %1: ").arg(i) + error.description());
        }
    }
    return presets;
}

QCoro::Task<QList<CommandPreset>> CommandsService::fetchPresets()
{
    QPointer<CommandsService> self(this);
    // Noted before the request goes out. If it is 4 now and an account change makes it 5 during
    // the wait, the presets are still returned but not cached.
    const quint64 generation = m_accountGeneration;
    auto sending = send("GET", QStringLiteral("/commands/presets"), std::nullopt, requestTimeout);
    const HttpResponse response = co_await std::move(sending);
    QList<CommandPreset> presets = decode<QList<CommandPreset>>(response.body, &CommandsService::readPresetList);
    if (self && self->m_accountGeneration == generation)
        self->m_cachedPresets.set(presets);
    co_return presets;
}

// Creating, updating and toggling share this road: each answer is one complete preset, which
// replaces or joins the cached ones. The cache takes what the service answered, not what was sent.
QCoro::Task<CommandPreset> CommandsService::sendPresetChange(
    QByteArray method, QString path, std::optional<QJsonObject> body, std::chrono::milliseconds timeout)
{
    QPointer<CommandsService> self(this);
    const quint64 generation = m_accountGeneration;
    auto sending = send(std::move(method), std::move(path), std::move(body), timeout);
    const HttpResponse response = co_await std::move(sending);
    const CommandPreset preset = decode<CommandPreset>(response.body, &CommandPreset::read);
    if (self && self->m_accountGeneration == generation)
        self->m_cachedPresets.upsert(preset);
    co_return preset;
}

QCoro::Task<CommandPreset> CommandsService::createPreset(
    QString name, QString triggerPhrase, QString prompt, QString modelPreference)
{
    auto changing = sendPresetChange("POST", QStringLiteral("/commands/presets"),
        presetBody(name, triggerPhrase, prompt, modelPreference), requestTimeout);
    auto result = co_await std::move(changing);
    co_return result;
}

QCoro::Task<CommandPreset> CommandsService::updatePreset(
    QString id, QString name, QString triggerPhrase, QString prompt, QString modelPreference)
{
    auto changing = sendPresetChange(
        "PUT", presetPath(id), presetBody(name, triggerPhrase, prompt, modelPreference), requestTimeout);
    auto result = co_await std::move(changing);
    co_return result;
}

QCoro::Task<CommandPreset> CommandsService::togglePreset(QString id)
{
    // No body is sent and no new state is worked out here; isActive comes from the preset in the
    // answer.
    auto changing = sendPresetChange("PATCH", presetPath(id, QStringLiteral("/toggle")), std::nullopt, requestTimeout);
    auto result = co_await std::move(changing);
    co_return result;
}

QCoro::Task<void> CommandsService::deletePreset(QString id)
{
    QPointer<CommandsService> self(this);
    const quint64 generation = m_accountGeneration;
    auto sending = send("DELETE", presetPath(id), std::nullopt, requestTimeout);
    // send() throws on anything but success, so the cached preset is removed only after the
    // service accepted the deletion. The answer's body is not decoded and may be empty.
    co_await std::move(sending);
    if (self && self->m_accountGeneration == generation)
        self->m_cachedPresets.remove(id);
}

// Uses the processing timeout instead of the one for preset calls, and leaves the cache alone.
QCoro::Task<CommandTestResult> CommandsService::testCommand(QString text, QString prompt, QString modelPreference)
{
    auto sending
        = send("POST", QStringLiteral("/commands/test"), testBody(text, prompt, modelPreference), processingTimeout);
    const HttpResponse response = co_await std::move(sending);
    co_return decode<CommandTestResult>(response.body, &CommandTestResult::read);
}

// Differs from testCommand() only in the path; body, timeout and answer type are the same.
QCoro::Task<CommandTestResult> CommandsService::processText(QString text, QString prompt, QString modelPreference)
{
    auto sending
        = send("POST", QStringLiteral("/commands/process"), testBody(text, prompt, modelPreference), processingTimeout);
    const HttpResponse response = co_await std::move(sending);
    co_return decode<CommandTestResult>(response.body, &CommandTestResult::read);
}
