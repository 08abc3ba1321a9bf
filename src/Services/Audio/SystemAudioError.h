/*
 * Pairs a failure case with a server status and builds the full message once, at construction.
 * what() can then return a pointer into the stored string without allocating, and that pointer
 * stays valid as long as the error object does.
 */
#pragma once

// The error of the system-audio capture, with its user-facing text. The first
// three cases carry the sound server's error number of the failed call.

#include <QString>

#include <exception>
#include <string>

class SystemAudioError : public std::exception {
public:
    enum Case { tapCreationFailed, aggregateDeviceFailed, ioStartFailed, notAvailable, alreadyCapturing,
                outputDeviceNotFound };

    // The status stays 0 for the cases whose text does not show one.
    SystemAudioError(Case value, qint32 status = 0) : m_case(value), m_status(status), m_what(errorDescription().toStdString()) {}

    Case value() const { return m_case; }
    qint32 status() const { return m_status; }
    QString errorDescription() const
    {
        switch (m_case) {
        case tapCreationFailed:
            return QStringLiteral("Failed to create audio tap (OSStatus: ") + QString::number(m_status) + QStringLiteral(")");
        case aggregateDeviceFailed:
            return QStringLiteral("Failed to create aggregate device (OSStatus: ") + QString::number(m_status) +
                   QStringLiteral(")");
        case ioStartFailed:
            return QStringLiteral("Failed to start audio I/O (OSStatus: ") + QString::number(m_status) + QStringLiteral(")");
        case notAvailable: return QStringLiteral("System audio capture is not available on this system");
        case alreadyCapturing: return QStringLiteral("System audio capture is already active");
        case outputDeviceNotFound: return QStringLiteral("No audio output device found");
        }
        return {};
    }
    const char* what() const noexcept override { return m_what.c_str(); }

    friend bool operator==(const SystemAudioError& a, const SystemAudioError& b)
    {
        // The status counts too: two tapCreationFailed errors with statuses 5 and 6 are different.
        return a.m_case == b.m_case && a.m_status == b.m_status;
    }

private:
    // Keep m_what last: members are initialised in declaration order, and its initialiser calls
    // errorDescription(), which reads m_case and m_status.
    Case m_case;
    qint32 m_status;
    std::string m_what;
};
