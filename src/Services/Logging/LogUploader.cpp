/*
 * Sends the application log to the server as JSON, either the whole file or only its error and
 * warning lines, the latter also from a repeating background loop. Both kinds of upload check
 * their guards, read the file on a worker thread, post it with the stored token and note the time
 * if the server accepts it. They share m_isUploading, which lets one upload run at a time, and
 * m_lastUploadTime, which drives the rate limit. The object may be destroyed during an await, so
 * coroutines that use members afterwards hold a QPointer and test it first.
 */
#include "Services/Logging/LogUploader.h"

#include "Async/Clock.h"
#include "Async/Sleep.h"
#include "Core/BuildInfo.h"
#include "Core/JsonWriter.h"
#include "Core/ServerEnvironment.h"
#include "Services/Auth/TokenStorageProtocol.h"
#include "Services/Logging/LoggingService.h"
#include "Services/Network/AccessTokenRefresh.h"
#include "Services/Network/HttpTransport.h"
#include "Services/ServiceContainer.h"
#include "Services/Telemetry/TelemetryService.h"

#include <QCoro/QCoroFuture>
#include <QFile>
#include <QJsonObject>
#include <QStringDecoder>
#include <QSysInfo>
#include <QTextBoundaryFinder>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

using namespace std::chrono_literals;

namespace {

const QString kCategory = QStringLiteral("LogUploader");

// What a transport failure means to a person, in the words of the usual URL
// loading errors; the transport's own text names no address.
QString describeFailure(const HttpResponse& response)
{
    // There is no default branch: None breaks out to the general text below, which covers a
    // request that got no answer although no error was set.
    switch (response.error) {
    case HttpTransportError::Timeout: return QStringLiteral("The request timed out.");
    case HttpTransportError::Cancelled: return QStringLiteral("cancelled");
    case HttpTransportError::Tls:
        return QStringLiteral("An SSL error has occurred and a secure connection to the server cannot be made.");
    case HttpTransportError::Network: return QStringLiteral("Could not connect to the server.");
    case HttpTransportError::None: break;
    }
    return QStringLiteral("The server returned a bad response.");
}

} // namespace

LogUploader::Config LogUploader::Config::production()
{
    // Built on the first call, so the base URL is read once and a later change of the server
    // environment does not reach this value.
    static const Config config {ServerEnvironment::apiBaseURL()};
    return config;
}

// A null token storage or an absent config selects the application's defaults. The transport takes
// its base URL from m_config, so m_config has to be declared before m_transport in the class.
LogUploader::LogUploader(std::shared_ptr<TokenStorageProtocol> tokenStorage, std::optional<Config> config,
                         QObject* parent)
    : QObject(parent)
    , m_config(config ? *config : Config::production())
    , m_tokenStorage(tokenStorage ? std::move(tokenStorage) : ServiceContainer::defaultTokenStorageForCurrentEnvironment())
    , m_logFilePath([] { return LoggingService::shared().logFilePath(); })
    , m_transport(new HttpTransport(QUrl(m_config.apiBaseURL), {}, this))
{
}

LogUploader::~LogUploader()
{
    // The periodic loops hold only a QPointer to this object. One that resumes after this finds
    // its token cancelled and returns.
    for (const TaskHandle& task : m_periodicTasks)
        task.cancel();
}

LogUploader& LogUploader::shared()
{
    // Never deleted, so the destructor does not run while other statics are torn down at exit.
    static LogUploader* instance = new LogUploader();
    return *instance;
}

void LogUploader::setLogFilePathProvider(LogFilePathProvider provider)
{
    // An empty provider is allowed: the uploads test it before the call and treat it as having no
    // log file.
    m_logFilePath = std::move(provider);
}

TelemetryService& LogUploader::telemetry() const
{
    return m_telemetry ? *m_telemetry : TelemetryService::shared();
}

bool LogUploader::isRateLimited() const
{
    // Only accepted uploads set this time, so a failed or rejected one may be tried again at once.
    if (!m_lastUploadTime)
        return false;
    // A last upload in the future (clock set back) counts as too recent.
    const qint64 elapsedMs = m_lastUploadTime->msecsTo(Clock::shared().wallNow());
    // The comparison is strict: an upload exactly minUploadInterval after the last one is allowed.
    // With a last upload stamped 5 seconds ahead of now, elapsedMs is -5000 and the upload is held
    // back.
    return elapsedMs < std::chrono::duration_cast<std::chrono::milliseconds>(minUploadInterval).count();
}

// Gives true only if the server accepted the log. force skips the rate limit and nothing else: a
// running upload or a missing token still ends the call.
QCoro::Task<bool> LogUploader::uploadCurrentLog(std::optional<QString> runId, std::optional<QString> sessionId,
                                                bool force)
{
    if (ServiceContainer::isTestMode())
        co_return false;
    if (!force && isRateLimited()) {
        logDebug(QStringLiteral("Skipping log upload (rate limited)"), kCategory);
        co_return false;
    }
    // Nothing is awaited between this test and setting the flag below, so two calls on the same
    // thread cannot both get through.
    if (m_isUploading) {
        logDebug(QStringLiteral("Skipping log upload (already uploading)"), kCategory);
        co_return false;
    }
    const std::optional<QString> token = m_tokenStorage->accessToken();
    if (!token) {
        logWarning(QStringLiteral("Cannot upload logs: not authenticated"), kCategory);
        co_return false;
    }
    const std::optional<QString> path = m_logFilePath ? m_logFilePath() : std::nullopt;
    // Held through the read so that no other upload starts meanwhile.
    m_isUploading = true;
    QPointer<LogUploader> self(this);
    std::optional<PreparedLog> log;
    if (path) {
        // Awaited from a named task (g++ 12 destroys the temporaries of a
        // co_await expression twice).
        auto reading = prepareLogInBackground(*path, false);
        log = co_await std::move(reading);
    }
    if (!self)
        co_return false;
    // Empty if there is no path, the file cannot be read or it is not valid UTF-8. An empty but
    // readable file does give a log, of size 0, and is uploaded.
    if (!log) {
        m_isUploading = false;
        logWarning(QStringLiteral("Cannot upload logs: no log file"), kCategory);
        co_return false;
    }
    const qint64 size = log->utf8Size;
    if (size > maxLogSize)
        logWarning(QStringLiteral("Log file too large (%1 bytes), truncating").arg(size), kCategory);

    logInfo(QStringLiteral("Uploading log file (%1 bytes)").arg(size), kCategory);

    const UploadOutcome outcome = co_await uploadLogContent(log->text, runId, sessionId, *token);
    if (!self)
        co_return false;

    // Each case clears m_isUploading before it returns, or later uploads would be locked out.
    // Failed carries a description to log and track; Rejected has none and ends without a
    // telemetry event.
    switch (outcome.kind) {
    case UploadOutcome::Accepted:
        m_lastUploadTime = Clock::shared().wallNow();
        logInfo(QStringLiteral("Log upload completed successfully"), kCategory);
        telemetry().track(QStringLiteral("log_upload_success"), QStringLiteral("info"), std::nullopt, std::nullopt,
            QVariantMap {{QStringLiteral("size_bytes"), QVariant::fromValue<qint64>(size)}}, false);
        m_isUploading = false;
        co_return true;
    case UploadOutcome::Rejected:
        m_isUploading = false;
        co_return false;
    case UploadOutcome::Failed:
        logError(QStringLiteral("Log upload failed: ") + outcome.description, kCategory);
        telemetry().track(QStringLiteral("log_upload_error"), QStringLiteral("error"), std::nullopt, std::nullopt,
            QVariantMap {{QStringLiteral("error"), outcome.description}}, false);
        m_isUploading = false;
        co_return false;
    }
    m_isUploading = false;
    co_return false;
}

// Works like uploadCurrentLog(), but gives up silently when a guard stops it and sends no
// telemetry events. As both share the rate limit, a recent full upload also holds this one back,
// and the reverse.
QCoro::Task<void> LogUploader::uploadErrorsOnly(bool force)
{
    if (ServiceContainer::isTestMode())
        co_return;
    if (!force && isRateLimited())
        co_return;
    if (m_isUploading)
        co_return;
    const std::optional<QString> token = m_tokenStorage->accessToken();
    if (!token)
        co_return;
    const std::optional<QString> path = m_logFilePath ? m_logFilePath() : std::nullopt;
    if (!path)
        co_return;
    // Held through the read so that no other upload starts meanwhile.
    m_isUploading = true;
    QPointer<LogUploader> self(this);
    auto reading = prepareLogInBackground(*path, true);
    const std::optional<PreparedLog> log = co_await std::move(reading);
    if (!self)
        co_return;
    // With no matching lines nothing is sent, and m_lastUploadTime stays as it was, so an idle
    // round does not delay the next upload.
    if (!log || log->lineCount == 0) {
        m_isUploading = false;
        co_return;
    }

    logDebug(QStringLiteral("Uploading %1 error/warning lines").arg(log->lineCount), kCategory);

    const UploadOutcome outcome = co_await uploadLogContent(log->text, std::nullopt, periodicSessionId, *token);
    if (!self)
        co_return;
    if (outcome.kind == UploadOutcome::Accepted)
        m_lastUploadTime = Clock::shared().wallNow();
    else if (outcome.kind == UploadOutcome::Failed)
        logError(QStringLiteral("Periodic error upload failed: ") + outcome.description, kCategory);
    m_isUploading = false;
}

void LogUploader::startPeriodicErrorUpload()
{
    QPointer<LogUploader> self(this);
    m_periodicTasks.push_back(TaskHandle::start([self](CancellationToken token) -> QCoro::Task<void> {
        for (;;) {
            // Sleeping comes first, so the first upload is tried one interval after the start, not
            // at once.
            co_await sleepFor(minUploadInterval, token);
            if (token.isCancelled() || !self)
                co_return;
            // Awaited, so the rounds of this loop do not overlap. If a full upload was accepted
            // halfway through the sleep, only half the interval has passed: this round sends
            // nothing and the next try comes an interval later.
            co_await self->uploadErrorsOnly(false);
            if (token.isCancelled() || !self)
                co_return;
        }
    }));
}

void LogUploader::stopPeriodicErrorUpload()
{
    // The loop sees the cancellation after its sleep or after its upload; uploadErrorsOnly() is
    // not given the token and does not look at it.
    for (TaskHandle& task : m_periodicTasks)
        task.cancel();
    m_periodicTasks.clear();
}

QStringList LogUploader::selectErrorLines(const QString& text)
{
    QStringList kept;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        // The tag may stand anywhere in the line and its case matters. "[WARN]" does not match
        // "[WARNING]" because of the closing bracket, hence both tests. Lines without a tag, such
        // as the continuation of a multi-line error, are dropped.
        if (line.contains(QLatin1String("[ERROR]")) || line.contains(QLatin1String("[WARN]"))
            || line.contains(QLatin1String("[WARNING]")))
            kept.append(line);
    }
    return kept;
}

// Gives the text of the file, cut to its last maxLogSize characters, or nothing if opening,
// reading or decoding fails.
std::optional<QString> LogUploader::readLogFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    // The whole file is decoded in one call, so a character cut off at its end counts as an error
    // instead of waiting for more bytes.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    // UTF-8 needs at least one byte per character, so a file of at most maxLogSize bytes cannot
    // exceed the limit in characters.
    if (bytes.size() <= maxLogSize)
        return text;
    // Every character is at least one UTF-16 unit: a text of at most that many
    // units has at most that many characters.
    if (text.size() <= maxLogSize)
        return text;
    // Walks back from the end one visible character at a time, which keeps the newest part and
    // never splits a surrogate pair or a letter from its combining accent. With a limit of 3,
    // "abcde" gives the boundaries 4, 3 and 2, and "cde" remains.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.toEnd();
    for (qint64 i = 0; i < maxLogSize; ++i) {
        // Reaching 0, or -1 when no boundary is left, means the whole text fits the limit.
        if (finder.toPreviousBoundary() <= 0)
            return text;
    }
    return text.mid(finder.position());
}

// Runs on a worker thread, so it must stay free of the uploader's members. lineCount is counted
// only for error lines and is 0 for a full log.
std::optional<LogUploader::PreparedLog> LogUploader::prepareLog(const QString& path, bool errorLinesOnly)
{
    std::optional<QString> text = readLogFile(path);
    if (!text)
        return std::nullopt;
    qsizetype lines = 0;
    if (errorLinesOnly) {
        const QStringList selected = selectErrorLines(*text);
        lines = selected.size();
        // The selection works on text already cut to maxLogSize, so only errors in that newest
        // part are found.
        text = selected.join(QLatin1Char('\n'));
    }
    // Measured on the final text in UTF-8 bytes, where "é" counts as 2, and before the move below
    // empties the text.
    const qint64 size = text->toUtf8().size();
    return PreparedLog {std::move(*text), size, lines};
}

QCoro::Task<std::optional<LogUploader::PreparedLog>> LogUploader::prepareLogInBackground(
    QString path, bool errorLinesOnly)
{
    // The lambda copies the path and does not capture this, so the uploader may be destroyed while
    // the read is still running.
    QFuture<std::optional<PreparedLog>> preparing
        = QtConcurrent::run([path, errorLinesOnly] { return prepareLog(path, errorLinesOnly); });
    std::optional<PreparedLog> prepared = co_await preparing;
    co_return prepared;
}

QByteArray LogUploader::requestBody(const QString& content, const std::optional<QString>& runId,
                                    const std::optional<QString>& sessionId) const
{
    JsonWriter writer;
    writer.beginObject();
    writer.member(QStringLiteral("platform"), QStringLiteral("macos"));
    const QString version = murmeloVersion();
    writer.member(QStringLiteral("app_version"), version.isEmpty() ? QStringLiteral("unknown") : version);
    // This build has no separate build number, so "build" is left out.
    writer.member(QStringLiteral("os_version"), QSysInfo::prettyProductName());
    // An absent id is left out of the object altogether, not written as null.
    if (runId)
        writer.member(QStringLiteral("run_id"), *runId);
    if (sessionId)
        writer.member(QStringLiteral("session_id"), *sessionId);
    writer.member(QStringLiteral("filename"), QStringLiteral("murmelo.log"));
    writer.member(QStringLiteral("content"), content);
    // This is the time the body is built, not that of the last log line. A retry sends the same
    // body and so the same time.
    writer.member(QStringLiteral("log_end_ts"), JsonWriter::isoTimestamp(Clock::shared().wallNow()));
    writer.endObject();
    return writer.data();
}

// Posts the log and, after a 401, tries once more with a refreshed token. Failed means no usable
// address or no answer; Rejected means an answer other than success, or no token left after the
// refresh. The parameters are taken by value because they must outlive the awaits.
QCoro::Task<LogUploader::UploadOutcome> LogUploader::uploadLogContent(QString content, std::optional<QString> runId,
                                                                      std::optional<QString> sessionId,
                                                                      QString accessToken)
{
    // Built only to check the configured base URL, for instance one without a scheme; the request
    // itself carries just the path.
    const QUrl address(m_config.apiBaseURL + QStringLiteral("/telemetry/logs"));
    if (!address.isValid() || address.scheme().isEmpty() || address.host().isEmpty())
        co_return UploadOutcome {UploadOutcome::Failed, QStringLiteral("unsupported URL")};

    HttpRequest request = HttpRequest::make("POST", QStringLiteral("/telemetry/logs")).withoutAuthorization();
    request.body = requestBody(content, runId, sessionId);
    request.contentType = "application/json";
    request.timeout = requestTimeout;
    // request stays without a token, so the retry can start from it and carry only the new
    // Authorization header.
    HttpRequest first = request;
    first.withHeader("Authorization", "Bearer " + accessToken.toUtf8());

    QPointer<LogUploader> self(this);
    const HttpResponse response = co_await m_transport->send(first);
    if (!self)
        co_return UploadOutcome {UploadOutcome::Failed, QStringLiteral("cancelled")};
    // An error status is still an answer and is judged further down.
    if (!response.hasAnswer())
        co_return UploadOutcome {UploadOutcome::Failed, describeFailure(response)};

    if (response.statusCode == 401) {
        co_await AccessTokenRefresh::run(); // a failed refresh is ignored
        if (!self)
            co_return UploadOutcome {UploadOutcome::Failed, QStringLiteral("cancelled")};
        // Whatever is stored now is used. After a failed refresh that may be the old token, which
        // is then sent a second time.
        const std::optional<QString> token = m_tokenStorage->accessToken();
        if (!token)
            co_return UploadOutcome {UploadOutcome::Rejected, {}};
        HttpRequest again = request;
        again.withHeader("Authorization", "Bearer " + token->toUtf8());
        const HttpResponse second = co_await m_transport->send(again);
        if (!self)
            co_return UploadOutcome {UploadOutcome::Failed, QStringLiteral("cancelled")};
        if (!second.hasAnswer())
            co_return UploadOutcome {UploadOutcome::Failed, describeFailure(second)};
        // A second 401 ends here as Rejected, so there is no endless refreshing.
        co_return UploadOutcome {second.isSuccess() ? UploadOutcome::Accepted : UploadOutcome::Rejected, {}};
    }

    if (response.isSuccess()) {
        const QJsonObject body = response.jsonObject();
        const QJsonValue id = body.value(QStringLiteral("id"));
        const QJsonValue size = body.value(QStringLiteral("size_bytes"));
        const QJsonValue sha = body.value(QStringLiteral("sha256"));
        const QJsonValue redacted = body.value(QStringLiteral("redaction_applied"));
        // The size has to be a whole number: for 12.5 toInteger() gives its default of 0, which
        // differs, while 12.0 passes.
        const bool readable = id.isString() && size.isDouble() && size.toDouble() == double(size.toInteger())
            && sha.isString() && redacted.isBool();
        if (readable) {
            logDebug(QStringLiteral("Log uploaded: id=%1, size=%2, redacted=%3")
                         .arg(id.toString())
                         .arg(size.toInteger())
                         .arg(redacted.toBool() ? QStringLiteral("true") : QStringLiteral("false")),
                kCategory);
        }
        // The success status alone decides; a reply with missing or mistyped fields only loses the
        // debug line above.
        co_return UploadOutcome {UploadOutcome::Accepted, {}};
    }

    // Logged here because the outcome does not carry the status code back to the callers.
    logError(QStringLiteral("Log upload failed with status %1").arg(response.statusCode), kCategory);
    co_return UploadOutcome {UploadOutcome::Rejected, {}};
}
