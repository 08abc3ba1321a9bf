#pragma once

#include <QString>
#include <QVariant>

#include <functional>

// Modifier-flag bits as the hotkey settings store them.
namespace HotkeyFlags {
constexpr quint64 shift = 0x20000;
constexpr quint64 control = 0x40000;
constexpr quint64 option = 0x80000;
constexpr quint64 command = 0x100000;
constexpr quint64 fn = 0x800000;
constexpr quint64 all = shift | control | option | command | fn;
} // namespace HotkeyFlags

// Key codes of the stored hotkeys that the listener treats specially.
namespace HotkeyKeyCodes {
constexpr quint16 space = 49;
constexpr quint16 escape = 53;
constexpr quint16 rightCommand = 54;
} // namespace HotkeyKeyCodes

// The hotkey settings as the hotkey service reads them. Holds no state: every
// member reads the settings afresh, so a changed setting shows at once.
class HotkeyConfig
{
public:
    // Reads one global setting; an invalid QVariant means nothing is stored.
    using SettingsReader = std::function<QVariant(const QString& key)>;

    // Replaces where the settings are read from (tests); by default the global
    // keys of the standard user defaults.
    static void setSettingsReader(SettingsReader reader);

    quint16 keyCode() const;
    quint64 modifiers() const;
    quint16 toggleKeyCode() const;
    quint64 toggleModifiers() const;
    double doubleTapInterval() const;
    QString displayString() const;
    QString toggleDisplayString() const;

    static QString keyCodeToString(quint16 keyCode);
    static bool isModifierKeyCode(quint16 keyCode);

private:
    static quint16 readKeyCode(const QString& key, quint16 fallback);
    static quint64 readModifiers(const QString& key, quint64 fallback);
};
