/*
 * Makes the random texts of the browser sign-in and derives the challenge from the verifier,
 * either by hashing it or by passing it on unchanged.
 */
#include "Services/Auth/PKCE.h"

#include "Services/Auth/SecureRandom.h"

namespace {
// The length counts bytes, not characters: 32 bytes become 43 characters and 16 become 22.
std::optional<QString> randomText(int length)
{
    const auto bytes = SecureRandom::bytes(length);
    if (!bytes)
        return std::nullopt;
    return base64UrlNoPadding(*bytes);
}
} // namespace

QString PKCE::rawValue(ChallengeMethod method)
{
    return method == ChallengeMethod::s256 ? QStringLiteral("S256") : QStringLiteral("plain");
}

std::optional<PKCE::ChallengeMethod> PKCE::challengeMethod(const QString& rawValue)
{
    if (rawValue == QLatin1String("S256"))
        return ChallengeMethod::s256;
    if (rawValue == QLatin1String("plain"))
        return ChallengeMethod::plain;
    return std::nullopt;
}

std::optional<QString> PKCE::generateCodeVerifier(int length)
{
    return randomText(length);
}

std::optional<QString> PKCE::generateState(int length)
{
    return randomText(length);
}

QString PKCE::generateCodeChallenge(const QString& verifier, ChallengeMethod method)
{
    if (method == ChallengeMethod::plain)
        return verifier;
    // The hash covers the verifier's text as sent, not the random bytes it encodes.
    return base64UrlNoPadding(sha256(verifier.toUtf8()));
}
