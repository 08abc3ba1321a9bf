/*
 * Derives identifiers and descriptive strings for the device from the Linux system, Qt and the
 * clock. The hardware identifier and the fingerprint are SHA-256 hashes of text built here, so the
 * same inputs give the same result, and any change to prefix, order, separators or letter case
 * gives a different one. The time-based identifier instead mixes the clock with random bytes and
 * differs between calls. Where a source can't be read, the functions return nullopt or put a
 * fallback in its place.
 */
#include "Services/Auth/DeviceIdentity.h"

#include "Async/Clock.h"
#include "Core/BuildInfo.h"
#include "Services/Auth/SecureRandom.h"

#include <QFile>
#include <QGuiApplication>
#include <QLocale>
#include <QRegularExpression>
#include <QScreen>
#include <QSysInfo>
#include <QTimeZone>

#include <unistd.h>

namespace {

// Groups the first 16 bytes as 8-4-4-4-12 hex digits and ignores the rest, so a 32-byte hash may
// be passed whole. Fewer than 16 bytes would leave groups short.
QString uuidText(const QByteArray& b)
{
    const QString hex = QString::fromLatin1(b.left(16).toHex());
    return hex.mid(0, 8) + u'-' + hex.mid(8, 4) + u'-' + hex.mid(12, 4) + u'-' + hex.mid(16, 4) + u'-'
        + hex.mid(20, 12);
}

// Accepts exactly 32 hex digits after trimming the newline; an all-zero value counts as absent.
// Upper case is fixed here because the result is hashed, and letter case would change the hash.
std::optional<QString> machineIdFrom(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QString text = QString::fromLatin1(file.read(64)).trimmed();
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-fA-F]{32}$"));
    if (!pattern.match(text).hasMatch() || text.count(u'0') == 32)
        return std::nullopt;
    const QString hex = text.toUpper();
    return hex.mid(0, 8) + u'-' + hex.mid(8, 4) + u'-' + hex.mid(12, 4) + u'-' + hex.mid(16, 4) + u'-'
        + hex.mid(20, 12);
}

QString readTextFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.read(256)).trimmed();
}

} // namespace

std::optional<QString> DeviceIdentity::platformUUID()
{
    if (auto id = machineIdFrom(QStringLiteral("/etc/machine-id")))
        return id;
    return machineIdFrom(QStringLiteral("/var/lib/dbus/machine-id"));
}

std::optional<QString> DeviceIdentity::hardwareDeviceId()
{
    const auto uuid = platformUUID();
    if (!uuid)
        return std::nullopt;
    return hardwareDeviceId(*uuid);
}

QString DeviceIdentity::hardwareDeviceId(const QString& platformUUID)
{
    return uuidText(sha256((QStringLiteral("macos:") + platformUUID).toUtf8()));
}

std::optional<QString> DeviceIdentity::generateUUIDv7()
{
    const qint64 ms = Clock::shared().wallNow().toMSecsSinceEpoch();
    // A clock before 1970 gives a negative count, which would wrap to a huge unsigned value; it
    // becomes 0 instead.
    return generateUUIDv7(ms < 0 ? 0 : quint64(ms));
}

std::optional<QString> DeviceIdentity::generateUUIDv7(quint64 ms)
{
    const auto random = SecureRandom::bytes(10);
    if (!random)
        return std::nullopt;
    const auto r = [&](int i) { return quint8(random->at(i)); };
    QByteArray b(16, '\0');
    // The low 48 bits of the time go first, highest byte first, so identifiers from different
    // milliseconds sort by time. Within one millisecond their order is random.
    for (int i = 0; i < 6; ++i)
        b[i] = char((ms >> (8 * (5 - i))) & 0xff);
    // The high nibble 7 is the UUID version, and the top bits 10 in byte 8 are the variant; random
    // bits fill what remains. Bytes 9 to 15 take r(3) to r(9), which uses up the ten bytes drawn.
    b[6] = char(0x70 | (r(0) & 0x0f));
    b[7] = char(r(1));
    b[8] = char(0x80 | (r(2) & 0x3f));
    for (int i = 9; i < 16; ++i)
        b[i] = char(r(i - 6));
    return uuidText(b);
}

DeviceIdentity::Facts DeviceIdentity::currentFacts()
{
    Facts facts;
    facts.model = readTextFile(QStringLiteral("/sys/class/dmi/id/product_name"));
    if (facts.model.isEmpty())
        facts.model = QSysInfo::currentCpuArchitecture();
    // A screen can be queried only under a QGuiApplication. Without one, or with no screen
    // attached, the sizes keep their defaults.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            facts.screenWidth = screen->geometry().width();
            facts.screenHeight = screen->geometry().height();
        }
    }
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    // sysconf reports failure as -1, hence the sign checks. Both factors are widened before
    // multiplying so that a 32-bit long can't overflow.
    if (pages > 0 && pageSize > 0)
        facts.memoryBytes = quint64(pages) * quint64(pageSize);
    facts.localeIdentifier = QLocale::system().name();
    facts.timeZoneIdentifier = QString::fromUtf8(QTimeZone::systemTimeZoneId());
    return facts;
}

// Gives text such as "ModelX|1920x1080|17179869184|en_US|Europe/Berlin". A change of primary
// screen, locale or time zone therefore changes the fingerprint.
QString DeviceIdentity::fingerprintInput(const Facts& facts)
{
    return facts.model + u'|' + QString::number(facts.screenWidth) + u'x' + QString::number(facts.screenHeight) + u'|'
        + QString::number(facts.memoryBytes) + u'|' + facts.localeIdentifier + u'|' + facts.timeZoneIdentifier;
}

std::optional<QString> DeviceIdentity::deviceFingerprint()
{
    return deviceFingerprint(currentFacts());
}

QString DeviceIdentity::deviceFingerprint(const Facts& facts)
{
    return QString::fromLatin1(sha256(fingerprintInput(facts).toUtf8()).toHex());
}

std::optional<QString> DeviceIdentity::deviceCountryCode()
{
    const QLocale locale = QLocale::system();
    if (locale.territory() == QLocale::AnyTerritory)
        return std::nullopt;
    const QString code = QLocale::territoryToCode(locale.territory());
    if (code.isEmpty())
        return std::nullopt;
    return code.toUpper();
}

QString DeviceIdentity::osVersion()
{
    static const QRegularExpression numbers(QStringLiteral("^(\\d+)(?:\\.(\\d+))?(?:\\.(\\d+))?"));
    const auto match = numbers.match(QSysInfo::kernelVersion());
    if (!match.hasMatch())
        return QStringLiteral("Linux 0.0.0");
    // Missing parts count as 0: "6.8.0-45-generic" gives "Linux 6.8.0", and "6.8-rc1" gives the
    // same.
    const auto part = [&](int i) { return match.captured(i).isEmpty() ? QStringLiteral("0") : match.captured(i); };
    return QStringLiteral("Linux ") + part(1) + u'.' + part(2) + u'.' + part(3);
}

QString DeviceIdentity::appVersion()
{
    const QString version = murmeloVersion();
    return version.isEmpty() ? QStringLiteral("unknown") : version;
}
