#pragma once

#include "Services/Auth/TokenStorageProtocol.h"

#include <QCoro/QCoroTask>

#include <memory>

class Keychain;

// Token storage in the user's keychain (the Secret Service), one item per
// value under the names below. Every instance works on one process-wide cache:
// loadShared() fills it from the keychain at start, reads are served from it
// synchronously, and writes change it at once and go through to the keychain
// in order, one operation at a time, on the main thread. A keychain write
// replaces the stored value only once the new one is stored, so a refused
// write leaves the old value in the keychain (and a log line).
//
// The device identifier is mirrored in the user defaults under its item name;
// when the keychain has no identifier the mirror serves and is written back.
class KeychainTokenStorage : public TokenStorageProtocol {
public:
    static inline const QString accessTokenKey = QStringLiteral("com.murmelo.accessToken");
    static inline const QString refreshTokenKey = QStringLiteral("com.murmelo.refreshToken");
    static inline const QString expiresAtKey = QStringLiteral("com.murmelo.accessTokenExpiresAt");
    static inline const QString userDataKey = QStringLiteral("com.murmelo.userData");
    static inline const QString deviceIdKey = QStringLiteral("com.murmelo.deviceId");

    KeychainTokenStorage() = default;

    std::optional<QString> accessToken() const override;
    void setAccessToken(const std::optional<QString>& value) override;
    std::optional<QString> refreshToken() const override;
    void setRefreshToken(const std::optional<QString>& value) override;
    std::optional<QDateTime> accessTokenExpiresAt() const override;
    void setAccessTokenExpiresAt(const std::optional<QDateTime>& value) override;
    std::optional<QByteArray> userData() const override;
    void setUserData(const std::optional<QByteArray>& value) override;
    std::optional<QString> deviceId() const override;
    void setDeviceId(const std::optional<QString>& value) override;
    void clear() override;
    const void* storageIdentity() const override;

    // The keychain behind the shared cache; the Secret Service unless a test
    // installs another one. Installing one empties the cache.
    static void setSharedKeychain(std::shared_ptr<Keychain> keychain);
    // Reads every item into the cache; called at start, before the session is
    // restored. Callers that arrive while a load runs await that same load; a
    // call after it has ended reads again. A key written while the load runs
    // keeps the written value.
    static QCoro::Task<void> loadShared();
    static bool isLoaded();
    // Completes when every write made so far has reached the keychain (also
    // the writes queued while it waits); at once when none is pending. Awaited
    // at quit so that a token rotated just before is not lost.
    static QCoro::Task<void> flushPendingWrites();

    // The stored text of an expiry: seconds since 1970 as the shortest decimal
    // that reads back to the same double, with at least one fractional digit.
    static QByteArray encodeExpiry(const QDateTime& time);
    static std::optional<QDateTime> decodeExpiry(const QByteArray& text);
};
