#pragma once

#include <QByteArray>
#include <QString>

#include <exception>
#include <optional>

// What the errors of the HTTP clients share: a kind, the status code of a server
// error (0 otherwise) and an optional message (the server's detail or a
// description). what() gives the error's own errorDescription(), the text the user
// sees.
template <class Derived, class KindType> class ServiceError : public std::exception {
public:
    using Kind = KindType;

    Kind kind() const { return m_kind; }
    int statusCode() const { return m_statusCode; }
    const std::optional<QString>& message() const { return m_message; }
    const char* what() const noexcept override
    {
        m_what = static_cast<const Derived*>(this)->errorDescription().toUtf8();
        return m_what.constData();
    }
    bool operator==(const ServiceError& other) const
    {
        return m_kind == other.m_kind && m_statusCode == other.m_statusCode && m_message == other.m_message;
    }

protected:
    explicit ServiceError(Kind kind, std::optional<QString> message = std::nullopt, int statusCode = 0)
        : m_kind(kind)
        , m_statusCode(statusCode)
        , m_message(std::move(message))
    {
    }

private:
    Kind m_kind;
    int m_statusCode = 0;
    std::optional<QString> m_message;
    mutable QByteArray m_what;
};
