#pragma once

#include <QByteArray>
#include <QString>

#include <exception>
#include <optional>

// The errors of the usage-statistics client, each with the text the user sees.
class MetricsError : public std::exception {
public:
    enum class Kind { networkError, serverError, decodingError, notAuthenticated, invalidResponse };

    static MetricsError networkError(const QString& message) { return MetricsError(Kind::networkError, message); }
    static MetricsError serverError(int statusCode, std::optional<QString> message)
    {
        MetricsError error(Kind::serverError, std::move(message));
        error.m_statusCode = statusCode;
        return error;
    }
    static MetricsError decodingError(const QString& message) { return MetricsError(Kind::decodingError, message); }
    static MetricsError notAuthenticated() { return MetricsError(Kind::notAuthenticated); }
    static MetricsError invalidResponse() { return MetricsError(Kind::invalidResponse); }

    Kind kind() const { return m_kind; }
    int statusCode() const { return m_statusCode; }
    const std::optional<QString>& message() const { return m_message; }

    QString errorDescription() const;
    const char* what() const noexcept override;

    bool operator==(const MetricsError& other) const
    {
        return m_kind == other.m_kind && m_statusCode == other.m_statusCode && m_message == other.m_message;
    }

private:
    explicit MetricsError(Kind kind, std::optional<QString> message = std::nullopt)
        : m_kind(kind)
        , m_message(std::move(message))
    {
    }

    Kind m_kind;
    int m_statusCode = 0;
    std::optional<QString> m_message;
    mutable QByteArray m_what;
};
