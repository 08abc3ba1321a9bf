/*
 * Reads two key combinations and the double-tap interval from the settings and turns the
 * combinations into display text. Each accessor fetches its value anew, through the installed
 * reader or else UserDefaults, so a changed setting takes effect at the next call. Raw numbers
 * pass through readKeyCode() and readModifiers(), which put the caller's default in place of
 * absent or out-of-range values. The display methods join those results with keyCodeToString(),
 * whose name table is built once.
 */
#include "Services/Hotkeys/HotkeyConfig.h"

#include "Core/UserDefaults.h"

#include <QHash>
#include <QStringList>

namespace {

// One reader serves the whole process. It starts out empty, which makes readSetting() use
// UserDefaults, and setting an empty one brings that back.
HotkeyConfig::SettingsReader& settingsReader()
{
    static HotkeyConfig::SettingsReader reader;
    return reader;
}

QVariant readSetting(const QString& key)
{
    const auto& reader = settingsReader();
    return reader ? reader(key) : UserDefaults::standard().value(key);
}

// A stored value that is not a number reads as 0.
std::optional<qint64> readInteger(const QString& key)
{
    const QVariant value = readSetting(key);
    // Absent is kept apart from a stored 0: nullopt makes the callers use their default, while 0
    // is a valid key code and a valid empty set of modifiers.
    if (!value.isValid() || value.isNull())
        return std::nullopt;
    bool ok = false;
    const qint64 integer = value.toLongLong(&ok);
    if (ok)
        return integer;
    // Text such as "49.5" fails as an integer, is read here as a real number and is cut to 49.
    const double real = value.toDouble(&ok);
    return ok ? qint64(real) : 0;
}

// Leaves out the fn flag, so displayString() never shows it as a modifier; toggleDisplayString()
// does.
QString modifierSymbols(quint64 flags)
{
    QString out;
    if (flags & HotkeyFlags::control)
        out += QStringLiteral("⌃");
    if (flags & HotkeyFlags::option)
        out += QStringLiteral("⌥");
    if (flags & HotkeyFlags::shift)
        out += QStringLiteral("⇧");
    if (flags & HotkeyFlags::command)
        out += QStringLiteral("❖");
    return out;
}

} // namespace

void HotkeyConfig::setSettingsReader(SettingsReader reader)
{
    settingsReader() = std::move(reader);
}

// A stored key code outside 0..65535 is not a key: the default is used.
quint16 HotkeyConfig::readKeyCode(const QString& key, quint16 fallback)
{
    const auto value = readInteger(key);
    if (!value)
        return fallback;
    // The range is checked before the narrowing cast, since 65536 would otherwise wrap to 0, the
    // code of "A".
    if (*value < 0 || *value > 0xFFFF)
        return fallback;
    return quint16(*value);
}

// A negative stored modifier value is not a set of flags: the default is used.
// Only the five modifier bits are kept.
quint64 HotkeyConfig::readModifiers(const QString& key, quint64 fallback)
{
    const auto value = readInteger(key);
    if (!value)
        return fallback;
    // Must come before the cast: -1 would turn into a value with all bits set and pass the mask as
    // all the modifiers at once.
    if (*value < 0)
        return fallback;
    return quint64(*value) & HotkeyFlags::all;
}

quint16 HotkeyConfig::keyCode() const
{
    return readKeyCode(QStringLiteral("hotkeyKeyCode"), HotkeyKeyCodes::rightCommand);
}

quint64 HotkeyConfig::modifiers() const
{
    return readModifiers(QStringLiteral("hotkeyModifiers"), 0);
}

quint16 HotkeyConfig::toggleKeyCode() const
{
    return readKeyCode(QStringLiteral("toggleHotkeyKeyCode"), HotkeyKeyCodes::space);
}

quint64 HotkeyConfig::toggleModifiers() const
{
    return readModifiers(QStringLiteral("toggleHotkeyModifiers"), HotkeyFlags::option);
}

double HotkeyConfig::doubleTapInterval() const
{
    const QVariant value = readSetting(QStringLiteral("doubleTapInterval"));
    if (!value.isValid() || value.isNull())
        return 0.3;
    bool ok = false;
    const double seconds = value.toDouble(&ok);
    // Zero, negative, NaN and non-numeric values all give 0.3, so callers always get a positive
    // interval: "0.25" gives 0.25, "-1" gives 0.3.
    return ok && seconds > 0 ? seconds : 0.3;
}

QString HotkeyConfig::displayString() const
{
    return modifierSymbols(modifiers()) + keyCodeToString(keyCode());
}

// Unlike displayString(), puts "+" between the parts: option and shift with key code 49 give
// "⌥+⇧+Space" here and "⌥⇧Space" there.
QString HotkeyConfig::toggleDisplayString() const
{
    const quint64 flags = toggleModifiers();
    QStringList parts;
    if (flags & HotkeyFlags::fn)
        parts << QStringLiteral("fn");
    if (flags & HotkeyFlags::control)
        parts << QStringLiteral("⌃");
    if (flags & HotkeyFlags::option)
        parts << QStringLiteral("⌥");
    if (flags & HotkeyFlags::shift)
        parts << QStringLiteral("⇧");
    if (flags & HotkeyFlags::command)
        parts << QStringLiteral("❖");
    parts << keyCodeToString(toggleKeyCode());
    return parts.join(QLatin1Char('+'));
}

bool HotkeyConfig::isModifierKeyCode(quint16 keyCode)
{
    // Code 57 lies inside the range but does not count as a modifier; it has no entry in the name
    // table either.
    return keyCode >= 54 && keyCode <= 63 && keyCode != 57;
}

QString HotkeyConfig::keyCodeToString(quint16 keyCode)
{
    // Filled by the lambda on the first call and only read afterwards; the language makes that
    // first initialisation happen once even with several threads.
    static const QHash<quint16, QString> names = [] {
        QHash<quint16, QString> n;
        const char* letters[][2] = {
            {"0", "A"}, {"1", "S"}, {"2", "D"}, {"3", "F"}, {"4", "H"}, {"5", "G"}, {"6", "Z"},
            {"7", "X"}, {"8", "C"}, {"9", "V"}, {"11", "B"}, {"12", "Q"}, {"13", "W"}, {"14", "E"},
            {"15", "R"}, {"16", "Y"}, {"17", "T"}, {"18", "1"}, {"19", "2"}, {"20", "3"}, {"21", "4"},
            {"22", "6"}, {"23", "5"}, {"25", "9"}, {"26", "7"}, {"28", "8"}, {"29", "0"}, {"31", "O"},
            {"32", "U"}, {"34", "I"}, {"35", "P"}, {"37", "L"}, {"38", "J"}, {"40", "K"}, {"45", "N"},
            {"46", "M"},
        };
        for (const auto& entry : letters)
            n.insert(quint16(QByteArray(entry[0]).toUInt()), QString::fromLatin1(entry[1]));
        n.insert(36, QStringLiteral("↵"));
        n.insert(48, QStringLiteral("⇥"));
        n.insert(49, QStringLiteral("Space"));
        n.insert(50, QStringLiteral("`"));
        n.insert(51, QStringLiteral("⌫"));
        n.insert(53, QStringLiteral("⎋"));
        n.insert(54, QStringLiteral("Right Super"));
        n.insert(55, QStringLiteral("Left Super"));
        n.insert(56, QStringLiteral("Left ⇧"));
        n.insert(58, QStringLiteral("Left ⌥"));
        n.insert(59, QStringLiteral("Left ⌃"));
        n.insert(60, QStringLiteral("Right ⇧"));
        n.insert(61, QStringLiteral("Right ⌥"));
        n.insert(62, QStringLiteral("Right ⌃"));
        n.insert(63, QStringLiteral("fn"));
        // The codes do not follow the order of the function keys (122 is F1, 109 is F10), so each
        // pair is spelled out instead of computed.
        const std::pair<quint16, int> functionKeys[] = {{122, 1}, {120, 2}, {99, 3},  {118, 4},
                                                        {96, 5},  {97, 6},  {98, 7},  {100, 8},
                                                        {101, 9}, {109, 10}, {103, 11}, {111, 12}};
        for (const auto& [code, number] : functionKeys)
            n.insert(code, QStringLiteral("F") + QString::number(number));
        return n;
    }();
    const auto it = names.constFind(keyCode);
    // A code without an entry still gets a readable, distinct label: 10 becomes "Key10".
    return it != names.constEnd() ? *it : QStringLiteral("Key") + QString::number(keyCode);
}
