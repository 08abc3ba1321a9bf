/*
 * Draws random bytes from OpenSSL and offers the hashing and text encoding that turn bytes into
 * sign-in values.
 */
#include "Services/Auth/SecureRandom.h"

#include <QCryptographicHash>
#include <QString>

#include <openssl/rand.h>

#include <atomic>

namespace {
std::atomic<bool> g_failing { false };
}

std::optional<QByteArray> SecureRandom::bytes(int count)
{
    if (count < 0)
        return std::nullopt;
    QByteArray buffer(count, '\0');
    // An empty request succeeds before the forced-failure flag is looked at.
    if (count == 0)
        return buffer;
    if (g_failing.load())
        return std::nullopt;
    // Only a return of 1 means the buffer was filled; otherwise it is discarded.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(buffer.data()), count) != 1)
        return std::nullopt;
    return buffer;
}

void SecureRandom::setFailingForTesting(bool failing)
{
    g_failing.store(failing);
}

QByteArray sha256(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

QString base64UrlNoPadding(const QByteArray& data)
{
    return QString::fromLatin1(data.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}
