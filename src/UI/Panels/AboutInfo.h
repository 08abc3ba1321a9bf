#pragma once

#include "Services/Network/HttpTransport.h"

#include <QDateTime>
#include <QString>

#include <optional>

// What the About page tells about this installation, read anew each time.
struct AboutInfo {
    QString appVersion;
    QString buildNumber; // "—" when the build carries none
    QString systemVersion;
    QString hardwareModel; // "Unknown" when not known
    QString chip; // "Unknown" when not known
    QString memoryGiB; // installed memory, nearest whole GiB
    QString locale;
    QString host;

    static AboutInfo current();

    // The text a support request takes: five lines, six with the API version.
    QString systemInfoText(const std::optional<QString>& serverVersion) const;

    // The "model name" of the first processor in a /proc/cpuinfo text; nullopt
    // when there is none.
    static std::optional<QString> chipFromCpuInfo(const QByteArray& cpuinfo);
    // Bytes of usable memory rounded to the nearest GiB (the kernel reports a
    // little less than what is installed).
    static qint64 roundedGiB(qint64 bytes);

    // GET "/app/version" without credentials; the version when a 2xx answer
    // holds a string "server_version", else nullopt.
    static QCoro::Task<std::optional<QString>> fetchServerVersion(
        HttpTransport& transport, CancellationToken cancellation = {});
};

// "5 minutes ago", "yesterday", … from the string table, for a past time
// relative to now.
QString relativeDateText(const QDateTime& date, const QDateTime& now);
