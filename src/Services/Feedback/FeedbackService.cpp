/*
 * Posts a trimmed feedback message with client information as JSON and reports whether the answer
 * says an email was sent. submit() trims the text once and hands it to submitAttempt(), which
 * sends it, checks the answer and, after a 401 with a token stored, waits for a token refresh and
 * calls itself one last time. The failures it detects are thrown as FeedbackServiceError, whose
 * errorDescription() supplies the Russian text.
 */
#include "Services/Feedback/FeedbackService.h"

#include "Core/JsonWriter.h"
#include "Core/ServerEnvironment.h"
#include "Services/ServiceContainer.h"
#include "Services/Auth/TokenStorageProtocol.h"
#include "Services/Logging/LoggingService.h"
#include "Services/Network/AccessTokenRefresh.h"
#include "Services/Network/HttpTransport.h"
#include "Services/Network/JsonFieldReader.h"
#include "Services/Telemetry/TelemetryService.h"

#include <QPointer>
#include <QStringDecoder>

namespace {

const QString kCategory = QStringLiteral("Feedback");

} // namespace

QString FeedbackServiceError::errorDescription() const
{
    switch (kind()) {
    case Kind::serverError:
        // arg() fills in the status before the message is appended, so a "%1" inside the server's
        // text stays as it is.
        if (message() && !message()->isEmpty())
            return QStringLiteral("Ошибка сервера (%1): ").arg(statusCode()) + *message();
        return QStringLiteral("Ошибка сервера (%1).").arg(statusCode());
    case Kind::invalidMessage: return QStringLiteral("Введите сообщение фидбэка.");
    case Kind::invalidResponse: return QStringLiteral("Некорректный ответ сервера.");
    case Kind::decodingFailed: return QStringLiteral("Не удалось разобрать ответ сервера.");
    case Kind::transportFailed: return message().value_or(QString());
    }
    return {};
}

FeedbackService::Config FeedbackService::Config::production()
{
    return Config {ServerEnvironment::apiBaseURL()};
}

// m_transport is built from m_config.apiBaseURL, so m_config has to stay declared before it. The
// transport is a child of this object and is deleted with it.
FeedbackService::FeedbackService(
    std::shared_ptr<TokenStorageProtocol> tokenStorage, std::optional<Config> config, QObject* parent)
    : QObject(parent)
    , m_config(config ? *config : Config::production())
    , m_tokenStorage(
          tokenStorage ? std::move(tokenStorage) : ServiceContainer::defaultTokenStorageForCurrentEnvironment())
    , m_transport(new HttpTransport(QUrl(m_config.apiBaseURL), {}, this))
{
}

FeedbackService::~FeedbackService() = default;

FeedbackService& FeedbackService::shared()
{
    // Created on the first call and never deleted, so references to it stay valid until the
    // process ends.
    static FeedbackService* instance = new FeedbackService();
    return *instance;
}

QCoro::Task<bool> FeedbackService::submit(QString message)
{
    auto attempt = submitAttempt(message.trimmed(), true);
    auto result = co_await std::move(attempt);
    co_return result;
}

QCoro::Task<bool> FeedbackService::submitAttempt(QString trimmed, bool isFirstAttempt)
{
    // The service may be destroyed while the coroutine is suspended. Locals and parameters live in
    // the coroutine frame, but members do not, so self is checked after each wait that is followed
    // by member access.
    QPointer<FeedbackService> self(this);
    if (trimmed.isEmpty())
        throw FeedbackServiceError::invalidMessage();

    JsonWriter writer;
    writer.beginObject();
    writer.member(QStringLiteral("message"), trimmed);
    writer.key(QStringLiteral("client"));
    TelemetryService::writeClientInfo(writer, TelemetryService::buildClientInfo());
    writer.endObject();

    HttpRequest request
        = HttpRequest::make("POST", QStringLiteral("/feedback")).withoutAuthorization().withTimeout(requestTimeout);
    request.body = writer.data();
    request.contentType = "application/json";
    // Without a stored token the request still goes out, just with no Authorization header. The
    // storage is read on each attempt, so the retry sends whatever it holds after the refresh.
    if (const std::optional<QString> token = m_tokenStorage->accessToken())
        request.withHeader("Authorization", "Bearer " + token->toUtf8());

    logInfo(QStringLiteral("Sending feedback..."), kCategory);
    auto sending = m_transport->send(std::move(request));
    const HttpResponse response = co_await std::move(sending);
    if (!self)
        throw FeedbackServiceError::transportFailed(QStringLiteral("cancelled"));
    if (!response.hasAnswer())
        throw FeedbackServiceError::transportFailed(response.failureDescription());

    // A second 401, or a 401 with no token stored, skips this branch and ends below as serverError
    // with status 401, so there are at most two requests per submit().
    if (response.statusCode == 401 && isFirstAttempt && m_tokenStorage->accessToken()) {
        logInfo(QStringLiteral("Access token expired, attempting refresh"), kCategory);
        auto refreshing = AccessTokenRefresh::attempt();
        co_await std::move(refreshing); // a failed refresh still gets its one more attempt
        if (!self)
            throw FeedbackServiceError::transportFailed(QStringLiteral("cancelled"));
        auto again = self->submitAttempt(std::move(trimmed), false);
        auto result = co_await std::move(again);
        co_return result;
    }
    if (!response.isSuccess()) {
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        // The conversion to QString runs the decoding, so hasError() has a meaning only after this
        // line. A body that is not valid UTF-8 is dropped, and the user sees the status alone.
        const QString text = decoder.decode(response.body);
        throw FeedbackServiceError::serverError(
            response.statusCode, decoder.hasError() ? std::nullopt : std::optional<QString>(text));
    }

    QString id;
    bool emailSent = false;
    // "status" and "created_at" are read only for their checks: a JsonReadError from either
    // rejects the answer just as one from "id" does.
    try {
        const JsonFieldReader reader(JsonFieldReader::parse(response.body));
        (void)reader.string(QStringLiteral("status"));
        id = reader.string(QStringLiteral("id"));
        emailSent = reader.boolean(QStringLiteral("email_sent"));
        (void)reader.string(QStringLiteral("created_at"));
    } catch (const JsonReadError&) {
        throw FeedbackServiceError::decodingFailed();
    }
    logInfo(QStringLiteral("Feedback sent: id=") + id + QStringLiteral(" emailSent=")
            + (emailSent ? QStringLiteral("true") : QStringLiteral("false")),
        kCategory);
    co_return emailSent;
}
