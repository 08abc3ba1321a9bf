#pragma once

#include <QString>

#include <optional>

// Proof Key for Code Exchange (RFC 7636) and the OAuth state of the browser
// sign-in. The random texts are base64url without padding of bytes drawn from
// the secure random generator; nullopt when the generator fails.
class PKCE {
public:
    enum class ChallengeMethod { s256, plain };

    struct PKCEPair {
        QString verifier;
        QString challenge;
        ChallengeMethod method = ChallengeMethod::s256;
    };

    static QString rawValue(ChallengeMethod method);
    // Exactly "S256" or "plain"; any other text gives nullopt.
    static std::optional<ChallengeMethod> challengeMethod(const QString& rawValue);

    static std::optional<QString> generateCodeVerifier(int length = 32);
    static std::optional<QString> generateState(int length = 16);
    static QString generateCodeChallenge(const QString& verifier, ChallengeMethod method);
};
