#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

// Where the account session's tokens live. Writing nullopt removes the stored
// value. No operation reports failure: a read that cannot be served gives
// nullopt, a failed write leaves a log line. Implementations are shared by
// reference between their users.
class TokenStorageProtocol {
public:
    virtual ~TokenStorageProtocol() = default;

    virtual std::optional<QString> accessToken() const = 0;
    virtual void setAccessToken(const std::optional<QString>& value) = 0;

    virtual std::optional<QString> refreshToken() const = 0;
    virtual void setRefreshToken(const std::optional<QString>& value) = 0;

    virtual std::optional<QDateTime> accessTokenExpiresAt() const = 0;
    virtual void setAccessTokenExpiresAt(const std::optional<QDateTime>& value) = 0;

    virtual std::optional<QByteArray> userData() const = 0;
    virtual void setUserData(const std::optional<QByteArray>& value) = 0;

    virtual std::optional<QString> deviceId() const = 0;
    virtual void setDeviceId(const std::optional<QString>& value) = 0;

    // Removes the tokens, the expiry and the user record; keeps the device id.
    virtual void clear() = 0;

    // Instances that read and write the same stored values answer the same
    // identity (every keychain storage shares the keychain's items).
    virtual const void* storageIdentity() const { return this; }
};
