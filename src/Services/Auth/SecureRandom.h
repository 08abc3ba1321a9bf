#pragma once

#include <QByteArray>

#include <optional>

// Random bytes from OpenSSL's RAND_bytes, checked: nullopt when the generator
// reports a failure, never bytes it did not deliver.
class SecureRandom {
public:
    static std::optional<QByteArray> bytes(int count);

    // Makes every draw fail (tests of the failure roads).
    static void setFailingForTesting(bool failing);
};

// SHA-256 and base64url helpers of the sign-in code.
QByteArray sha256(const QByteArray& data);
// Base64 with the URL-safe alphabet and without padding.
QString base64UrlNoPadding(const QByteArray& data);
