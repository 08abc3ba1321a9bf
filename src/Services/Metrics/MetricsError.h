/*
 * Defines the failure kinds of the usage-statistics client and one factory per kind, so that a
 * caller supplies just the details which that kind carries.
 */
#pragma once

#include "Services/Network/ServiceError.h"

#include <QString>

#include <optional>

enum class MetricsErrorKind { networkError, serverError, decodingError, notAuthenticated, invalidResponse };

// The errors of the usage-statistics client, each with the text the user sees.
class MetricsError : public ServiceError<MetricsError, MetricsErrorKind> {
public:
    static MetricsError networkError(const QString& message) { return MetricsError(Kind::networkError, message); }
    // MetricsService passes the response body as the message, or nullopt when the body is not
    // valid UTF-8.
    static MetricsError serverError(int statusCode, std::optional<QString> message)
    {
        return MetricsError(Kind::serverError, std::move(message), statusCode);
    }
    static MetricsError decodingError(const QString& message) { return MetricsError(Kind::decodingError, message); }
    static MetricsError notAuthenticated() { return MetricsError(Kind::notAuthenticated); }
    static MetricsError invalidResponse() { return MetricsError(Kind::invalidResponse); }

    QString errorDescription() const;

private:
    using ServiceError::ServiceError;
};
