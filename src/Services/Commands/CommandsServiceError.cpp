/*
 * Turns a command-client error into the sentence shown to the user, picked by kind, with the
 * stored message added where that kind carries one.
 */
#include "Services/Commands/CommandsServiceError.h"

QString CommandsServiceError::errorDescription() const
{
    switch (kind()) {
    case Kind::serverError:
        // An absent and an empty message both take the short form, so status 500 gives "Server
        // error (500).".
        if (message() && !message()->isEmpty())
            return QStringLiteral("Server error (%1): ").arg(statusCode()) + *message();
        return QStringLiteral("Server error (%1).").arg(statusCode());
    case Kind::decodingFailed: return QStringLiteral("Failed to decode response. ") + message().value_or(QString());
    case Kind::notAuthenticated: return QStringLiteral("Not authenticated. Please sign in.");
    case Kind::invalidResponse: return QStringLiteral("Invalid server response.");
    case Kind::invalidURL: return QStringLiteral("Invalid URL.");
    case Kind::transportFailed: return message().value_or(QString());
    }
    return {};
}
