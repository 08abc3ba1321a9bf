/*
 * A single macro writes each getter and setter pair, so the five optional values share one mutex
 * and one locking pattern, while clear() empties the session values and keeps the device id.
 */
#include "Services/Auth/InMemoryTokenStorage.h"

// The return value is copied before the lock is released, so a reader on another thread cannot
// meet a half-written value.
#define MURMELO_FIELD(Getter, Setter, Type, member)                                 \
    std::optional<Type> InMemoryTokenStorage::Getter() const                       \
    {                                                                              \
        QMutexLocker lock(&m_mutex);                                               \
        return member;                                                             \
    }                                                                              \
    void InMemoryTokenStorage::Setter(const std::optional<Type>& value)            \
    {                                                                              \
        QMutexLocker lock(&m_mutex);                                               \
        member = value;                                                            \
    }

MURMELO_FIELD(accessToken, setAccessToken, QString, m_accessToken)
MURMELO_FIELD(refreshToken, setRefreshToken, QString, m_refreshToken)
MURMELO_FIELD(accessTokenExpiresAt, setAccessTokenExpiresAt, QDateTime, m_accessTokenExpiresAt)
MURMELO_FIELD(userData, setUserData, QByteArray, m_userData)
MURMELO_FIELD(deviceId, setDeviceId, QString, m_deviceId)

#undef MURMELO_FIELD

void InMemoryTokenStorage::clear()
{
    // One lock spans all four resets, so no getter or setter runs between them.
    QMutexLocker lock(&m_mutex);
    m_accessToken.reset();
    m_refreshToken.reset();
    m_accessTokenExpiresAt.reset();
    m_userData.reset();
}
