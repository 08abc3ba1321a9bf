#pragma once

#include <QString>

#include <optional>

// How this installation describes itself to the service: a stable device
// identifier, a fingerprint of the machine and the user's country.
class DeviceIdentity {
public:
    // The facts the fingerprint is made of.
    struct Facts {
        QString model;
        int screenWidth = 0;
        int screenHeight = 0;
        quint64 memoryBytes = 0;
        QString localeIdentifier;
        QString timeZoneIdentifier;
    };

    // The machine's stable identifier text: /etc/machine-id (or the D-Bus
    // copy of it) written as an upper-case 8-4-4-4-12 UUID; nullopt when
    // neither file holds one.
    static std::optional<QString> platformUUID();
    // The hardware-derived device identifier: the first 16 bytes of
    // SHA-256("macos:" + platform UUID) as a lower-case UUID text.
    static std::optional<QString> hardwareDeviceId();
    static QString hardwareDeviceId(const QString& platformUUID);

    // A random, time-ordered RFC 9562 version-7 UUID for the given wall time
    // (milliseconds since 1970); nullopt when the random source fails.
    static std::optional<QString> generateUUIDv7();
    static std::optional<QString> generateUUIDv7(quint64 unixMilliseconds);

    static Facts currentFacts();
    static QString fingerprintInput(const Facts& facts);
    static std::optional<QString> deviceFingerprint();
    static QString deviceFingerprint(const Facts& facts);

    // The current locale's region code in upper case, nullopt without one.
    static std::optional<QString> deviceCountryCode();

    // "Linux " and the running kernel's major.minor.patch.
    static QString osVersion();
    static QString appVersion();
};
