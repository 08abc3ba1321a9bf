#include "Services/Metrics/MetricsError.h"

QString MetricsError::errorDescription() const
{
    switch (m_kind) {
    case Kind::networkError: return QStringLiteral("Network error: ") + m_message.value_or(QString());
    case Kind::serverError:
        return QStringLiteral("Server error (%1): ").arg(m_statusCode)
            + m_message.value_or(QStringLiteral("Unknown error"));
    case Kind::decodingError: return QStringLiteral("Failed to decode response: ") + m_message.value_or(QString());
    case Kind::notAuthenticated: return QStringLiteral("Not authenticated - please log in");
    case Kind::invalidResponse: return QStringLiteral("Invalid response from server");
    }
    return {};
}

const char* MetricsError::what() const noexcept
{
    m_what = errorDescription().toUtf8();
    return m_what.constData();
}
