#pragma once

#include "Services/Network/ServiceError.h"

#include <QString>

#include <optional>

enum class CommandsServiceErrorKind {
    serverError,
    decodingFailed,
    notAuthenticated,
    invalidResponse,
    invalidURL,
    // The request got no HTTP answer; the payload is the transport's description.
    transportFailed,
};

// The errors of the voice-command client, each with the text the user sees. The
// message is serverError's detail and the description of decodingFailed and
// transportFailed.
class CommandsServiceError : public ServiceError<CommandsServiceError, CommandsServiceErrorKind> {
public:
    static CommandsServiceError serverError(int statusCode, std::optional<QString> message)
    {
        return CommandsServiceError(Kind::serverError, std::move(message), statusCode);
    }
    static CommandsServiceError decodingFailed(const QString& description)
    {
        return CommandsServiceError(Kind::decodingFailed, description);
    }
    static CommandsServiceError notAuthenticated() { return CommandsServiceError(Kind::notAuthenticated); }
    static CommandsServiceError invalidResponse() { return CommandsServiceError(Kind::invalidResponse); }
    static CommandsServiceError invalidURL() { return CommandsServiceError(Kind::invalidURL); }
    static CommandsServiceError transportFailed(const QString& description)
    {
        return CommandsServiceError(Kind::transportFailed, description);
    }

    QString errorDescription() const;

private:
    using ServiceError::ServiceError;
};
