/*
 * Checks the random texts and code challenges of PKCE: lengths and alphabet, a known S256 pair,
 * the mapping of method names, and the absent result when SecureRandom fails. The failing mode is
 * shared, so it is switched off after use.
 */
#include "Services/Auth/PKCE.h"
#include "Services/Auth/SecureRandom.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

const QRegularExpression base64Url(QStringLiteral("^[A-Za-z0-9_-]*$"));

TEST(PKCETest, RandomTextsHaveTheRightLengthAndAlphabet)
{
    const auto verifier = PKCE::generateCodeVerifier(32);
    const auto state = PKCE::generateState(16);
    ASSERT_TRUE(verifier && state);
    // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding, and
    // 16 bytes take 22.
    EXPECT_EQ(verifier->size(), 43);
    EXPECT_EQ(state->size(), 22);
    EXPECT_TRUE(base64Url.match(*verifier).hasMatch());
    EXPECT_TRUE(base64Url.match(*state).hasMatch());
    EXPECT_NE(*verifier, *PKCE::generateCodeVerifier(32));
    EXPECT_NE(*state, *PKCE::generateState(16));
    // Zero bytes give an empty text, which differs from the absent result of a failure.
    EXPECT_EQ(PKCE::generateCodeVerifier(0), QString());
}

TEST(PKCETest, S256MatchesTheRfc7636Example)
{
    EXPECT_EQ(PKCE::generateCodeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk", PKCE::ChallengeMethod::s256),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    EXPECT_EQ(PKCE::generateCodeChallenge("abc", PKCE::ChallengeMethod::plain), "abc");
    EXPECT_EQ(PKCE::rawValue(PKCE::ChallengeMethod::s256), "S256");
    EXPECT_EQ(PKCE::challengeMethod("S256"), PKCE::ChallengeMethod::s256);
    EXPECT_EQ(PKCE::challengeMethod("plain"), PKCE::ChallengeMethod::plain);
    // Method names match by exact case.
    for (const char* other : { "s256", "PLAIN", "" })
        EXPECT_FALSE(PKCE::challengeMethod(other).has_value()) << other;
}

TEST(PKCETest, AFailingRandomSourceGivesNoText)
{
    SecureRandom::setFailingForTesting(true);
    EXPECT_FALSE(PKCE::generateCodeVerifier(32).has_value());
    EXPECT_FALSE(PKCE::generateState(16).has_value());
    SecureRandom::setFailingForTesting(false);
    EXPECT_TRUE(PKCE::generateState(16).has_value());
}

} // namespace
