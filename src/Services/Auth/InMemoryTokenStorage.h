#pragma once

#include "Services/Auth/TokenStorageProtocol.h"

#include <QMutex>

// Token storage that lives in the object only; used by tests and in the test
// mode. Starts empty. Thread-safe: HTTP clients may read while the main thread
// writes. Logs nothing.
class InMemoryTokenStorage : public TokenStorageProtocol {
public:
    InMemoryTokenStorage() = default;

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

private:
    mutable QMutex m_mutex;
    std::optional<QString> m_accessToken;
    std::optional<QString> m_refreshToken;
    std::optional<QDateTime> m_accessTokenExpiresAt;
    std::optional<QByteArray> m_userData;
    std::optional<QString> m_deviceId;
};
