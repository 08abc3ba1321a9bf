/*
 * Gathers facts about the program and the machine, asks the service for its version, and puts past
 * times into words. A snapshot is filled in one go and keeps no link to its sources, so a later
 * change shows only in a new one. Readings that fail become placeholder text instead of errors.
 * The service version needs the network, so it stays out of the snapshot and is handed in when the
 * text is made.
 */
#include "UI/Panels/AboutInfo.h"

#include "Core/BuildInfo.h"
#include "Core/ServerEnvironment.h"
#include "Localization/CountedText.h"
#include "Localization/LocalizationManager.h"
#include "Services/Network/JsonFieldReader.h"
#include "Services/Telemetry/TelemetryService.h"

#include <QFile>
#include <QLocale>
#include <QStringList>
#include <QSysInfo>

#include <cmath>
#include <unistd.h>

namespace {

const QString unknown = QStringLiteral("Unknown");
const QString dash = QStringLiteral("\u2014");

QString t(const char* key)
{
    return LocalizationManager::shared().t(QString::fromLatin1(key));
}

QString counted(const char* base, qint64 count)
{
    return countedText(QString::fromLatin1(base), count);
}

} // namespace

AboutInfo AboutInfo::current()
{
    AboutInfo info;
    info.appVersion = murmeloVersion().isEmpty() ? dash : murmeloVersion();
    info.buildNumber = dash;
    info.systemVersion = QSysInfo::prettyProductName();
    info.hardwareModel = TelemetryService::readHardwareModel().value_or(unknown);
    // The fallback above covers a model that could not be read; this one covers a model that was
    // read but is blank.
    if (info.hardwareModel.trimmed().isEmpty())
        info.hardwareModel = unknown;
    QFile cpuinfo(QStringLiteral("/proc/cpuinfo"));
    const QByteArray cpu = cpuinfo.open(QIODevice::ReadOnly) ? cpuinfo.readAll() : QByteArray();
    info.chip = chipFromCpuInfo(cpu).value_or(unknown);
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    // sysconf answers -1 on failure, so both values are tested before they are multiplied, and a
    // failure shows as 0. The cast comes first so that the product has 64 bits even where long has
    // 32.
    info.memoryGiB = QString::number(pages > 0 && pageSize > 0 ? roundedGiB(qint64(pages) * pageSize) : 0);
    info.locale = QLocale().name();
    info.host = ServerEnvironment::host();
    return info;
}

std::optional<QString> AboutInfo::chipFromCpuInfo(const QByteArray& cpuinfo)
{
    for (const QByteArray& line : cpuinfo.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        // The whole trimmed key must match, so a plain "model" line is passed over. Only the first
        // colon splits; later ones stay in the value.
        if (colon < 0 || line.left(colon).trimmed() != "model name")
            continue;
        const QString value = QString::fromUtf8(line.mid(colon + 1)).trimmed();
        if (!value.isEmpty())
            return value;
    }
    return std::nullopt;
}

qint64 AboutInfo::roundedGiB(qint64 bytes)
{
    constexpr double gib = 1024.0 * 1024.0 * 1024.0;
    // 16,700,000,000 bytes are about 15.55 GiB and give 16.
    return qint64(std::llround(double(bytes) / gib));
}

QString AboutInfo::systemInfoText(const std::optional<QString>& serverVersion) const
{
    QStringList lines;
    lines << QStringLiteral("Murmelo v") + appVersion + QStringLiteral(" (build ") + buildNumber + QStringLiteral(")");
    lines << QStringLiteral("Server: ") + host;
    if (serverVersion)
        lines << QStringLiteral("API: v") + *serverVersion;
    lines << systemVersion;
    lines << hardwareModel + QStringLiteral(" · ") + chip + QStringLiteral(" · ") + memoryGiB
            + QStringLiteral(" GB RAM");
    lines << QStringLiteral("Locale: ") + locale;
    return lines.join(QLatin1Char('\n'));
}

// The transport is held by reference across the wait, so it must outlive the task.
QCoro::Task<std::optional<QString>> AboutInfo::fetchServerVersion(
    HttpTransport& transport, CancellationToken cancellation)
{
    HttpRequest request = HttpRequest::make("GET", QStringLiteral("/app/version"));
    request.withoutAuthorization().withCancellation(std::move(cancellation));
    const HttpResponse response = co_await transport.send(std::move(request));
    // Only a successful answer counts: an error page that happens to hold the
    // key is not the service's version.
    if (!response.isSuccess())
        co_return std::nullopt;
    try {
        const QJsonValue root = JsonFieldReader::parse(response.body);
        if (!root.isObject())
            co_return std::nullopt;
        co_return JsonFieldReader(root).string(QStringLiteral("server_version"));
    } catch (const JsonReadError&) {
        co_return std::nullopt;
    }
}

QString relativeDateText(const QDateTime& date, const QDateTime& now)
{
    // A date ahead of now, as after the clock was set back, counts as 0 seconds and reads "just
    // now".
    const qint64 seconds = qMax<qint64>(0, date.secsTo(now));
    if (seconds < 60)
        return t("time.justNow");
    if (seconds < 3600)
        return counted("time.minutesAgo", seconds / 60);
    if (seconds < 86'400)
        return counted("time.hoursAgo", seconds / 3600);
    // From here on calendar days in local time count, not spans of 24 hours: Monday 11:00 seen
    // from Wednesday 10:00 is 47 hours back, yet gives 2 days.
    const qint64 days = date.toLocalTime().date().daysTo(now.toLocalTime().date());
    if (days <= 1)
        return t("time.yesterday");
    if (days < 30)
        return counted("time.daysAgo", days);
    const qint64 months = days / 30;
    // One month or year back reads "last month", "last year".
    if (months == 1)
        return t("time.monthAgo");
    if (months < 12)
        return counted("time.monthsAgo", months);
    // Twelve months of 30 days come before a year of 365: 360 to 364 days
    // back is still a year.
    const qint64 years = qMax<qint64>(1, days / 365);
    // The division drops the rest: 700 days are still one year, 730 are two.
    return years == 1 ? t("time.yearAgo") : counted("time.yearsAgo", years);
}
