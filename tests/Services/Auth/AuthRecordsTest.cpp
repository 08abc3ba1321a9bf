/*
 * Checks how the sign-in records are decoded, encoded and compared, and how an `AuthError` yields
 * an HTTP status and the need to sign in again. Decoding is strict about required fields and their
 * types and throws `AuthDecodingError`, while optional fields may be absent or null.
 */
#include "Services/Auth/AuthError.h"
#include "Services/Auth/AuthUser.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

QByteArray json(const char* text)
{
    return QByteArray(text);
}

TEST(AuthUserTest, DecodesIdentifierFromUserIdOrIdOnly)
{
    const AuthUser onlyId = AuthUser::decode(json(R"({"id":"abc"})"));
    EXPECT_EQ(onlyId, (AuthUser { "abc", std::nullopt, std::nullopt, false }));

    EXPECT_EQ(AuthUser::decode(json(R"({"user_id":"u1","id":"other"})")).id, "u1");
    // A `user_id` that is present but null is an error. It does not fall back to `id`, which
    // counts when `user_id` is absent.
    EXPECT_THROW(AuthUser::decode(json(R"({"user_id":null,"id":"x"})")), AuthDecodingError);
    EXPECT_THROW(AuthUser::decode(json(R"({"user_id":5})")), AuthDecodingError);
    EXPECT_THROW(AuthUser::decode(json(R"({"email":"a@b"})")), AuthDecodingError);
    EXPECT_THROW(AuthUser::decode(json(R"([1])")), AuthDecodingError);

    const AuthUser nulls = AuthUser::decode(json(R"({"user_id":"u","email":null,"is_anonymous":null,"x":1})"));
    EXPECT_FALSE(nulls.email.has_value());
    EXPECT_FALSE(nulls.isAnonymous);
}

TEST(AuthUserTest, EncodesOnlyPresentFieldsAndRoundTrips)
{
    const AuthUser bare { "u1", std::nullopt, std::nullopt, true };
    const QJsonObject object = QJsonDocument::fromJson(bare.encode()).object();
    // `QJsonObject::keys` returns the keys sorted. The empty optionals leave no key behind, not
    // even one with a null.
    EXPECT_EQ(object.keys(), (QStringList { "is_anonymous", "user_id" }));
    EXPECT_EQ(AuthUser::decode(bare.encode()), bare);

    const AuthUser full { "u2", QString("a@b.c"), QString("Ada L"), false };
    EXPECT_EQ(AuthUser::decode(full.encode()), full);
    EXPECT_NE(full, (AuthUser { "u2", QString("x@b.c"), QString("Ada L"), false }));
}

TEST(AuthResponseTest, RequiresCompleteTokens)
{
    const auto ok = AuthResponse::decode(
        json(R"({"user_id":"u","tokens":{"access_token":"a","refresh_token":"r","expires_in":3600}})"));
    EXPECT_EQ(ok.tokens, (AuthTokens { "a", "r", 3600 }));
    EXPECT_FALSE(ok.isNewUser);
    EXPECT_EQ(ok.user(), (AuthUser { "u", std::nullopt, std::nullopt, false }));

    // Each body breaks one rule, so every required part is tested by itself. Numbers are not
    // converted: neither the text "1" nor the fraction 1.5 is accepted as `expires_in`.
    for (const char* bad : {
             R"({"user_id":"u"})",
             R"({"user_id":"u","tokens":{"access_token":"a","expires_in":1}})",
             R"({"user_id":"u","tokens":{"access_token":"a","refresh_token":null,"expires_in":1}})",
             R"({"user_id":"u","tokens":{"access_token":"a","refresh_token":"r","expires_in":"1"}})",
             R"({"user_id":"u","tokens":{"access_token":"a","refresh_token":"r","expires_in":1.5}})",
             R"({"tokens":{"access_token":"a","refresh_token":"r","expires_in":1}})",
             "not json",
         }) {
        EXPECT_THROW(AuthResponse::decode(json(bad)), AuthDecodingError) << bad;
    }
    EXPECT_EQ(ErrorResponse::decode(json(R"({"detail":"bad code"})")).detail, "bad code");
    EXPECT_THROW(ErrorResponse::decode(json(R"({"detail":3})")), AuthDecodingError);
}

TEST(AuthErrorTest, DescriptionsStatusAndReauthentication)
{
    struct Case {
        AuthError error;
        std::optional<qint64> status;
        bool reauth;
    };
    // A server error's code must be a number as a whole: "+0401" gives 401, but "40a", a leading
    // space or a value beyond 64 bits gives none. In a token exchange message the word after
    // `Status`, spelled in that exact case, must be a number, so "Status 401:" gives none. The
    // other kinds listed ignore their text. A status of 401 or 403, or having no session, asks for
    // a new sign-in.
    const std::vector<Case> cases {
        { AuthError::serverError("500", std::nullopt), 500, false },
        { AuthError::serverError("403", QString("x")), 403, true },
        { AuthError::serverError("40a", std::nullopt), std::nullopt, false },
        { AuthError::serverError(" 401", std::nullopt), std::nullopt, false },
        { AuthError::serverError("+0401", std::nullopt), 401, true },
        { AuthError::serverError("99999999999999999999", std::nullopt), std::nullopt, false },
        { AuthError::tokenExchangeFailed("Status 401"), 401, true },
        { AuthError::tokenExchangeFailed("  refused   Status   403  now"), 403, true },
        { AuthError::tokenExchangeFailed("failed with Status"), std::nullopt, false },
        { AuthError::tokenExchangeFailed("status 401"), std::nullopt, false },
        { AuthError::tokenExchangeFailed("Status 401:"), std::nullopt, false },
        { AuthError::tokenExchangeFailed("Status -"), std::nullopt, false },
        { AuthError::anonymousAuthFailed("Status 401"), std::nullopt, false },
        { AuthError::notAuthenticated(), std::nullopt, true },
        { AuthError::networkError("Status 401"), std::nullopt, false },
        { AuthError::timeout(), std::nullopt, false },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.httpStatusCode(), c.status) << c.error.debugDescription().toStdString();
        EXPECT_EQ(c.error.requiresReauthentication(), c.reauth) << c.error.debugDescription().toStdString();
    }

    EXPECT_EQ(AuthError::serverError("500", std::nullopt).errorDescription(), "Server error (500): Unknown error");
    EXPECT_EQ(AuthError::sessionError("").errorDescription(), "Session error: ");
    EXPECT_EQ(AuthError::timeout().errorDescription(), "Login timed out. Please try again.");
    EXPECT_EQ(AuthError::stateMismatch().errorDescription(), "Security validation failed");
    // A missing detail and an empty one are different values, although the status is the same.
    EXPECT_NE(AuthError::serverError("500", std::nullopt), AuthError::serverError("500", QString("")));
    EXPECT_EQ(AuthError::serverError("500", QString("m")), AuthError::serverError("500", QString("m")));
    // The kind takes part in the comparison, not just the text.
    EXPECT_NE(AuthError::networkError("a"), AuthError::decodingError("a"));
}

} // namespace
