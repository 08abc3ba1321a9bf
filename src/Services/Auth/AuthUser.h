#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>

// The records the authentication service exchanges with the account service.
// Decoding throws AuthDecodingError (AuthError.h) on a missing key or a value
// of the wrong type.

// The signed-in user. Its JSON form is also the stored user record.
struct AuthUser {
    QString id;
    std::optional<QString> email;
    std::optional<QString> fullName;
    bool isAnonymous = false;

    bool operator==(const AuthUser&) const = default;

    static AuthUser fromJson(const QJsonObject& object);
    // Parses data as a JSON object and decodes it.
    static AuthUser decode(const QByteArray& data);
    static std::optional<AuthUser> decodeIfValid(const QByteArray& data);
    QJsonObject toJson() const;
    QByteArray encode() const;
};

struct AuthTokens {
    QString accessToken;
    QString refreshToken;
    qint64 expiresIn = 0;

    bool operator==(const AuthTokens&) const = default;

    static AuthTokens fromJson(const QJsonObject& object);
    QJsonObject toJson() const;
};

// The answer of the token and anonymous-account endpoints.
struct AuthResponse {
    QString userId;
    std::optional<QString> email;
    std::optional<QString> fullName;
    bool isAnonymous = false;
    AuthTokens tokens;
    bool isNewUser = false;

    AuthUser user() const { return AuthUser { userId, email, fullName, isAnonymous }; }

    static AuthResponse fromJson(const QJsonObject& object);
    static AuthResponse decode(const QByteArray& data);
    QJsonObject toJson() const;
};

// The body of a refused token request: {"detail": text}.
struct ErrorResponse {
    QString detail;

    static ErrorResponse decode(const QByteArray& data);
};
