#include "Services/Commands/CommandsServiceError.h"

QString CommandsServiceError::errorDescription() const
{
    switch (m_kind) {
    case Kind::serverError:
        if (m_message && !m_message->isEmpty())
            return QStringLiteral("Server error (%1): ").arg(m_statusCode) + *m_message;
        return QStringLiteral("Server error (%1).").arg(m_statusCode);
    case Kind::decodingFailed: return QStringLiteral("Failed to decode response. ") + m_message.value_or(QString());
    case Kind::notAuthenticated: return QStringLiteral("Not authenticated. Please sign in.");
    case Kind::invalidResponse: return QStringLiteral("Invalid server response.");
    case Kind::invalidURL: return QStringLiteral("Invalid URL.");
    case Kind::transportFailed: return m_message.value_or(QString());
    }
    return {};
}

const char* CommandsServiceError::what() const noexcept
{
    m_what = errorDescription().toUtf8();
    return m_what.constData();
}
