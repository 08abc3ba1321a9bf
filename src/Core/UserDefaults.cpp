/*
 * Keeps settings as typed key-value pairs in memory and mirrors them to a JSON file. The
 * constructor loads the file; after that, reads come from m_values, and a successful change has
 * rewritten the whole file before changed() announces it. normalized() reduces incoming values to
 * eight stored types, which encode() and decode() carry through JSON with a type tag. The mutex
 * guards m_values and the write block: load() holds it while calling setAside(), and the changing
 * methods hold it while calling save(). The typed getters work on the copy that value() returns.
 */
#include "Core/UserDefaults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTimeZone>

#include <atomic>
#include <cmath>

namespace {

// While non-null, this replaces the file-backed instance. It is not owned here: whoever sets it
// must keep it alive for as long as standard() can return it.
std::atomic<UserDefaults*> g_override{nullptr};
// Counts the calls to setStandard(), so code that kept something obtained from standard() can tell
// that it may be out of date.
std::atomic<quint64> g_standardGeneration{0};

// 2^53: up to this size a double holds every integer exactly. Beyond it neighbours merge, so
// 9007199254740993 would come back as 9007199254740992.
constexpr qint64 kLargestExactDouble = qint64(1) << 53;

// Keys of the wrapper around each stored value, as in {"t": "int", "v": 5}. They are part of the
// file format: after a rename, decode() would no longer recognise existing entries.
const QString kTag = QStringLiteral("t");
const QString kValue = QStringLiteral("v");

QJsonObject tagged(const char* tag, const QJsonValue& value)
{
    return QJsonObject{{kTag, QString::fromLatin1(tag)}, {kValue, value}};
}

} // namespace

UserDefaults& UserDefaults::standard()
{
    if (UserDefaults* o = g_override.load())
        return *o;
    // Created on the first call without an override and never deleted, so the reference stays
    // usable during static destruction.
    static UserDefaults* instance = new UserDefaults(standardFilePath());
    return *instance;
}

void UserDefaults::setStandard(UserDefaults* defaults)
{
    // The pointer is stored before the counter moves, so a thread that sees the new generation
    // also gets the new object.
    g_override.store(defaults);
    ++g_standardGeneration;
}

quint64 UserDefaults::standardGeneration()
{
    return g_standardGeneration.load();
}

QString UserDefaults::standardFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/Murmelo/settings.json");
}

// An empty filePath gives a store that lives in memory only: load() leaves it empty and save()
// succeeds without writing.
UserDefaults::UserDefaults(const QString& filePath, QObject* parent)
    : QObject(parent)
    , m_filePath(filePath)
{
    load();
}

UserDefaults::~UserDefaults() = default;

// Maps a value to one of the stored types, or to an invalid QVariant when it has none. Integers
// become qint64, float becomes double, string lists become variant lists and hashes become maps.
// Containers are handled recursively, and a single unsupported element refuses the whole container
// rather than storing part of it.
QVariant UserDefaults::normalized(const QVariant& value)
{
    if (!value.isValid())
        return {};
    switch (value.typeId()) {
    case QMetaType::Bool:
        return QVariant(value.toBool());
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
        return QVariant(value.toLongLong());
    case QMetaType::ULongLong: {
        const qulonglong u = value.toULongLong();
        // A larger number does not fit qint64 and is refused instead of wrapping to a negative
        // one.
        if (u > qulonglong(std::numeric_limits<qint64>::max()))
            return {};
        return QVariant(qint64(u));
    }
    case QMetaType::Double:
    case QMetaType::Float:
        return QVariant(value.toDouble());
    case QMetaType::QString:
        return QVariant(value.toString());
    case QMetaType::QDateTime:
        return value.toDateTime().isValid() ? QVariant(value.toDateTime()) : QVariant();
    case QMetaType::QByteArray:
        return QVariant(value.toByteArray());
    case QMetaType::QStringList:
    case QMetaType::QVariantList: {
        QVariantList out;
        for (const QVariant& item : value.toList()) {
            const QVariant n = normalized(item);
            if (!n.isValid())
                return {};
            out.append(n);
        }
        return QVariant(out);
    }
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
        QVariantMap out;
        const QVariantMap in = value.toMap();
        for (auto it = in.begin(); it != in.end(); ++it) {
            const QVariant n = normalized(it.value());
            if (!n.isValid())
                return {};
            out.insert(it.key(), n);
        }
        return QVariant(out);
    }
    default:
        return {};
    }
}

QJsonValue UserDefaults::encode(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        return tagged("bool", value.toBool());
    case QMetaType::LongLong: {
        const qint64 v = value.toLongLong();
        // Larger magnitudes are written as decimal text, since a JSON number passing through a
        // double could change them. decode() accepts both forms.
        if (v >= -kLargestExactDouble && v <= kLargestExactDouble)
            return tagged("int", double(v));
        return tagged("int", QString::number(v));
    }
    case QMetaType::Double: {
        const double d = value.toDouble();
        // JSON has no number for NaN or the infinities, so they travel as text.
        if (std::isnan(d))
            return tagged("double", QStringLiteral("nan"));
        if (std::isinf(d))
            return tagged("double", d > 0 ? QStringLiteral("inf") : QStringLiteral("-inf"));
        return tagged("double", d);
    }
    case QMetaType::QString:
        return tagged("string", value.toString());
    case QMetaType::QDateTime:
        // The instant is kept to the millisecond, but not the original time zone: after a reload
        // the date is in UTC.
        return tagged("date", value.toDateTime().toUTC().toString(Qt::ISODateWithMs));
    case QMetaType::QByteArray:
        return tagged("data", QString::fromLatin1(value.toByteArray().toBase64()));
    case QMetaType::QVariantList: {
        QJsonArray array;
        for (const QVariant& item : value.toList())
            array.append(encode(item));
        return tagged("array", array);
    }
    case QMetaType::QVariantMap: {
        QJsonObject object;
        const QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            object.insert(it.key(), encode(it.value()));
        return tagged("map", object);
    }
    default:
        return QJsonValue();
    }
}

// The inverse of encode(). An unknown tag, or a payload that does not fit its tag, gives an
// invalid QVariant; inside an array or map that invalidates the whole container.
QVariant UserDefaults::decode(const QJsonValue& taggedValue)
{
    const QJsonObject object = taggedValue.toObject();
    const QString tag = object.value(kTag).toString();
    const QJsonValue v = object.value(kValue);
    if (tag == QLatin1String("bool") && v.isBool())
        return QVariant(v.toBool());
    if (tag == QLatin1String("int")) {
        if (v.isDouble()) {
            const double d = v.toDouble();
            // A fraction or a number past 2^53 cannot have come from encode() in this form, so it
            // is rejected rather than rounded.
            if (std::trunc(d) == d && std::fabs(d) <= double(kLargestExactDouble))
                return QVariant(qint64(d));
            return {};
        }
        bool ok = false;
        const qint64 i = v.toString().toLongLong(&ok);
        return ok ? QVariant(i) : QVariant();
    }
    if (tag == QLatin1String("double")) {
        if (v.isDouble())
            return QVariant(v.toDouble());
        const QString s = v.toString();
        if (s == QLatin1String("nan"))
            return QVariant(std::nan(""));
        if (s == QLatin1String("inf"))
            return QVariant(std::numeric_limits<double>::infinity());
        if (s == QLatin1String("-inf"))
            return QVariant(-std::numeric_limits<double>::infinity());
        return {};
    }
    if (tag == QLatin1String("string") && v.isString())
        return QVariant(v.toString());
    if (tag == QLatin1String("date") && v.isString()) {
        QDateTime d = QDateTime::fromString(v.toString(), Qt::ISODateWithMs);
        if (!d.isValid())
            return {};
        return QVariant(d.toUTC());
    }
    if (tag == QLatin1String("data") && v.isString()) {
        auto result = QByteArray::fromBase64Encoding(v.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        return result ? QVariant(*result) : QVariant();
    }
    if (tag == QLatin1String("array") && v.isArray()) {
        QVariantList list;
        for (const QJsonValue& item : v.toArray()) {
            const QVariant d = decode(item);
            if (!d.isValid())
                return {};
            list.append(d);
        }
        return QVariant(list);
    }
    if (tag == QLatin1String("map") && v.isObject()) {
        QVariantMap map;
        const QJsonObject o = v.toObject();
        for (auto it = o.begin(); it != o.end(); ++it) {
            const QVariant d = decode(it.value());
            if (!d.isValid())
                return {};
            map.insert(it.key(), d);
        }
        return QVariant(map);
    }
    return {};
}

// Replaces the contents of m_values with those of the file and emits no changed(). A missing file
// simply means no settings yet, while one that cannot be opened or parsed goes to setAside().
void UserDefaults::load()
{
    QMutexLocker lock(&m_mutex);
    m_values.clear();
    // Cleared on each load, so a reload() can lift an earlier write block once the file is
    // readable or gone.
    m_writeBlocked = false;
    if (m_filePath.isEmpty())
        return;
    QFile file(m_filePath);
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning("[UserDefaults] Cannot read the settings file: %s", qPrintable(file.errorString()));
        setAside();
        return;
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    file.close();
    const QJsonValue values = doc.isObject() ? doc.object().value(QStringLiteral("values")) : QJsonValue();
    if (error.error != QJsonParseError::NoError || !values.isObject()) {
        qWarning("[UserDefaults] Settings file unreadable");
        setAside();
        return;
    }
    const QJsonObject object = values.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QVariant v = decode(it.value());
        // An entry that does not decode is skipped on its own, and the others still load.
        if (v.isValid())
            m_values.insert(it.key(), v);
    }
}

void UserDefaults::setAside()
{
    // A file we could not read may still hold the user's settings: keep it
    // for inspection under a free name rather than replacing it with the next
    // change. When it cannot be moved, no write replaces it either.
    QString aside = m_filePath + QStringLiteral(".corrupt");
    // Tries ".corrupt", then ".corrupt-1", ".corrupt-2" and so on, so earlier copies are kept.
    for (int n = 1; QFileInfo::exists(aside); ++n)
        aside = m_filePath + QStringLiteral(".corrupt-") + QString::number(n);
    if (QFile::rename(m_filePath, aside)) {
        qWarning("[UserDefaults] Moved the unreadable settings file aside; starting empty");
        return;
    }
    m_writeBlocked = true;
    qWarning("[UserDefaults] Cannot move the unreadable settings file aside; changes stay in memory");
}

void UserDefaults::reload()
{
    load();
}

// Writes all of m_values, not just the changed key. The caller must hold m_mutex, and on false
// must restore the old values itself.
bool UserDefaults::save()
{
    if (m_filePath.isEmpty())
        return true;
    if (m_writeBlocked) {
        qWarning("[UserDefaults] Not writing over a settings file that could not be read");
        return false;
    }
    QJsonObject values;
    for (auto it = m_values.begin(); it != m_values.end(); ++it)
        values.insert(it.key(), encode(it.value()));
    const QJsonObject root{{QStringLiteral("version"), 1}, {QStringLiteral("values"), values}};

    const QFileInfo info(m_filePath);
    // On the first save the directory may not exist yet, and QSaveFile does not create it.
    QDir().mkpath(info.absolutePath());
    // QSaveFile writes to a temporary file and replaces the target in commit(), so a failed write
    // leaves the previous settings intact.
    QSaveFile file(m_filePath);
    if (!file.open(QIODevice::WriteOnly)) {
        qWarning("[UserDefaults] Cannot write the settings file: %s", qPrintable(file.errorString()));
        return false;
    }
    // Restricted to the owner before any content is written.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(QJsonDocument(root).toJson(QJsonDocument::Indented));
    if (!file.commit()) {
        qWarning("[UserDefaults] Cannot write the settings file: %s", qPrintable(file.errorString()));
        return false;
    }
    return true;
}

bool UserDefaults::contains(const QString& key) const
{
    QMutexLocker lock(&m_mutex);
    return m_values.contains(key);
}

QVariant UserDefaults::value(const QString& key) const
{
    QMutexLocker lock(&m_mutex);
    return m_values.value(key);
}

QStringList UserDefaults::keys() const
{
    QMutexLocker lock(&m_mutex);
    return m_values.keys();
}

// An invalid value means removal. Otherwise the value is stored in normalised form, and false
// means that nothing changed, in memory or on disk. Setting an equal value again still writes the
// file and emits changed().
bool UserDefaults::setValue(const QString& key, const QVariant& value)
{
    if (!value.isValid())
        return remove(key);
    const QVariant n = normalized(value);
    if (!n.isValid()) {
        qWarning("[UserDefaults] Refused a value of unsupported type %s", value.typeName());
        return false;
    }
    {
        QMutexLocker lock(&m_mutex);
        // Kept for rollback, so memory does not run ahead of the file when save() fails. The copy
        // is cheap because Qt containers share data until one is modified.
        const QVariantMap before = m_values;
        m_values.insert(key, n);
        if (!save()) {
            m_values = before;
            return false;
        }
    }
    // Emitted after the lock is released, so a directly connected slot can read or change settings
    // without running under it.
    emit changed(key);
    return true;
}

bool UserDefaults::remove(const QString& key)
{
    {
        QMutexLocker lock(&m_mutex);
        const QVariantMap before = m_values;
        // Removing an absent key counts as success, with no write and no signal.
        if (m_values.remove(key) == 0)
            return true;
        if (!save()) {
            m_values = before;
            return false;
        }
    }
    emit changed(key);
    return true;
}

bool UserDefaults::removeAll()
{
    QStringList removed;
    {
        QMutexLocker lock(&m_mutex);
        const QVariantMap before = m_values;
        removed = m_values.keys();
        m_values.clear();
        if (!save()) {
            m_values = before;
            return false;
        }
    }
    // The signals come after the whole removal, so a slot handling the first key already finds the
    // others gone.
    for (const QString& key : removed)
        emit changed(key);
    return true;
}

// Converts leniently: non-zero numbers are true, and so are the texts "true", "yes" and non-zero
// integers in any letter case, with outer spaces ignored. A missing key, or text such as "no" or
// "1.5", gives false.
bool UserDefaults::boolValue(const QString& key) const
{
    const QVariant v = value(key);
    switch (v.typeId()) {
    case QMetaType::Bool:
        return v.toBool();
    case QMetaType::LongLong:
        return v.toLongLong() != 0;
    case QMetaType::Double:
        return v.toDouble() != 0.0;
    case QMetaType::QString: {
        const QString s = v.toString().trimmed().toLower();
        if (s == QLatin1String("true") || s == QLatin1String("yes"))
            return true;
        bool ok = false;
        const qint64 i = s.toLongLong(&ok);
        return ok && i != 0;
    }
    default:
        return false;
    }
}

// Missing or unconvertible values give 0, so a caller that must tell them from a stored 0 needs
// integerIfPresent().
qint64 UserDefaults::integer(const QString& key) const
{
    const QVariant v = value(key);
    switch (v.typeId()) {
    case QMetaType::Bool:
        return v.toBool() ? 1 : 0;
    case QMetaType::LongLong:
        return v.toLongLong();
    case QMetaType::Double: {
        const double d = v.toDouble();
        // Converting a double outside the qint64 range is undefined in C++. The bound lies just
        // below 2^63, about 9.223e18.
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18)
            return 0;
        return qint64(d);
    }
    case QMetaType::QString: {
        bool ok = false;
        const qint64 i = v.toString().trimmed().toLongLong(&ok);
        if (ok)
            return i;
        // Text that is not a plain integer is tried as a decimal and cut towards zero: "3.7" gives
        // 3 and "1e3" gives 1000.
        const double d = v.toString().trimmed().toDouble(&ok);
        return ok && std::isfinite(d) && std::fabs(d) < 9.2e18 ? qint64(d) : 0;
    }
    default:
        return 0;
    }
}

double UserDefaults::doubleValue(const QString& key) const
{
    const QVariant v = value(key);
    switch (v.typeId()) {
    case QMetaType::Bool:
        return v.toBool() ? 1.0 : 0.0;
    case QMetaType::LongLong:
        return double(v.toLongLong());
    case QMetaType::Double:
        return v.toDouble();
    case QMetaType::QString: {
        bool ok = false;
        const double d = v.toString().trimmed().toDouble(&ok);
        return ok ? d : 0.0;
    }
    default:
        return 0.0;
    }
}

// Numbers are turned into text, but booleans, dates, bytes and containers give nullopt, just like
// a missing key.
std::optional<QString> UserDefaults::string(const QString& key) const
{
    const QVariant v = value(key);
    switch (v.typeId()) {
    case QMetaType::QString:
        return v.toString();
    case QMetaType::LongLong:
        return QString::number(v.toLongLong());
    case QMetaType::Double:
        // Uses the default of six significant digits, so 1234567.0 reads as "1.23457e+06".
        return QString::number(v.toDouble());
    default:
        return std::nullopt;
    }
}

std::optional<QDateTime> UserDefaults::date(const QString& key) const
{
    const QVariant v = value(key);
    if (v.typeId() == QMetaType::QDateTime)
        return v.toDateTime();
    return std::nullopt;
}

std::optional<QByteArray> UserDefaults::data(const QString& key) const
{
    const QVariant v = value(key);
    if (v.typeId() == QMetaType::QByteArray)
        return v.toByteArray();
    return std::nullopt;
}

// Also returns lists that were set as a QStringList, because normalized() stores those as variant
// lists.
std::optional<QVariantList> UserDefaults::array(const QString& key) const
{
    const QVariant v = value(key);
    if (v.typeId() == QMetaType::QVariantList)
        return v.toList();
    return std::nullopt;
}

std::optional<QVariantMap> UserDefaults::dictionary(const QString& key) const
{
    const QVariant v = value(key);
    if (v.typeId() == QMetaType::QVariantMap)
        return v.toMap();
    return std::nullopt;
}

// Strict, unlike boolValue(): a stored 1 or "true" gives nullopt, so the result shows whether a
// real boolean was set.
std::optional<bool> UserDefaults::boolIfPresent(const QString& key) const
{
    const QVariant v = value(key);
    if (v.typeId() == QMetaType::Bool)
        return v.toBool();
    return std::nullopt;
}

std::optional<qint64> UserDefaults::integerIfPresent(const QString& key) const
{
    const QVariant v = value(key);
    if (v.typeId() == QMetaType::LongLong)
        return v.toLongLong();
    return std::nullopt;
}

// The stored type must be double. A setting written as the integer 3 is held as qint64 and gives
// nullopt here, while doubleValue() returns 3.0.
std::optional<double> UserDefaults::doubleIfPresent(const QString& key) const
{
    const QVariant v = value(key);
    if (v.typeId() == QMetaType::Double)
        return v.toDouble();
    return std::nullopt;
}
