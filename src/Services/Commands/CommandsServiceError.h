#pragma once

#include <QByteArray>
#include <QString>

#include <exception>
#include <optional>

// The errors of the voice-command client, each with the text the user sees.
class CommandsServiceError : public std::exception {
public:
    enum class Kind {
        serverError,
        decodingFailed,
        notAuthenticated,
        invalidResponse,
        invalidURL,
        // The request got no HTTP answer; the payload is the transport's description.
        transportFailed,
    };

    static CommandsServiceError serverError(int statusCode, std::optional<QString> message)
    {
        CommandsServiceError error(Kind::serverError);
        error.m_statusCode = statusCode;
        error.m_message = std::move(message);
        return error;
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

    Kind kind() const { return m_kind; }
    int statusCode() const { return m_statusCode; }
    // serverError's message; the description of decodingFailed and transportFailed.
    const std::optional<QString>& message() const { return m_message; }

    QString errorDescription() const;
    const char* what() const noexcept override;

private:
    explicit CommandsServiceError(Kind kind, std::optional<QString> message = std::nullopt)
        : m_kind(kind)
        , m_message(std::move(message))
    {
    }

    Kind m_kind;
    int m_statusCode = 0;
    std::optional<QString> m_message;
    mutable QByteArray m_what;
};
