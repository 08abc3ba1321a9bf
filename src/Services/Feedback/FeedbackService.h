#pragma once

#include "Services/Network/ServiceError.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

class HttpTransport;
class TokenStorageProtocol;

enum class FeedbackServiceErrorKind {
    serverError,
    invalidMessage,
    invalidResponse,
    decodingFailed,
    // The request got no HTTP answer; the payload is the transport's description.
    transportFailed,
};

// The errors of the feedback client; their texts are shown to the user as they are.
class FeedbackServiceError : public ServiceError<FeedbackServiceError, FeedbackServiceErrorKind> {
public:
    static FeedbackServiceError serverError(int statusCode, std::optional<QString> message)
    {
        return FeedbackServiceError(Kind::serverError, std::move(message), statusCode);
    }
    static FeedbackServiceError invalidMessage() { return FeedbackServiceError(Kind::invalidMessage); }
    static FeedbackServiceError invalidResponse() { return FeedbackServiceError(Kind::invalidResponse); }
    static FeedbackServiceError decodingFailed() { return FeedbackServiceError(Kind::decodingFailed); }
    static FeedbackServiceError transportFailed(const QString& description)
    {
        return FeedbackServiceError(Kind::transportFailed, description);
    }

    QString errorDescription() const;

private:
    using ServiceError::ServiceError;
};

// Sends the user's feedback message with a description of the installation
// to "/feedback". Lives on the main thread; calls share no state. The message
// itself never reaches the log.
class FeedbackService : public QObject {
    Q_OBJECT
public:
    struct Config {
        QString apiBaseURL; // no trailing slash
        static Config production();
    };

    static constexpr std::chrono::milliseconds requestTimeout {15'000};

    // A null storage means the environment's default token storage.
    explicit FeedbackService(std::shared_ptr<TokenStorageProtocol> tokenStorage = nullptr,
        std::optional<Config> config = std::nullopt, QObject* parent = nullptr);
    ~FeedbackService() override;

    static FeedbackService& shared();

    // Returns the service's "email_sent"; throws FeedbackServiceError.
    QCoro::Task<bool> submit(QString message);

private:
    QCoro::Task<bool> submitAttempt(QString trimmed, bool isFirstAttempt);

    Config m_config;
    std::shared_ptr<TokenStorageProtocol> m_tokenStorage;
    HttpTransport* m_transport;
};
