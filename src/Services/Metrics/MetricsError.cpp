/*
 * Builds the user-facing text of a metrics error from its kind. A missing message adds nothing
 * after the prefix, except for a server error: status 503 without a message reads "Server error
 * (503): Unknown error".
 */
#include "Services/Metrics/MetricsError.h"

QString MetricsError::errorDescription() const
{
    switch (kind()) {
    case Kind::networkError: return QStringLiteral("Network error: ") + message().value_or(QString());
    case Kind::serverError:
        return QStringLiteral("Server error (%1): ").arg(statusCode())
            + message().value_or(QStringLiteral("Unknown error"));
    case Kind::decodingError: return QStringLiteral("Failed to decode response: ") + message().value_or(QString());
    case Kind::notAuthenticated: return QStringLiteral("Not authenticated - please log in");
    case Kind::invalidResponse: return QStringLiteral("Invalid response from server");
    }
    return {};
}
