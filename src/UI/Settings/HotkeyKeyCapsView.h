#pragma once

#include <QStringList>
#include <QWidget>

// One key cap: the label verbatim, in the key-cap font, on a small rounded
// control-coloured tile with a hairline in the theme's surface colour and a
// small shadow.
class KeyCapView : public QWidget {
    Q_OBJECT
public:
    explicit KeyCapView(const QString& label, QWidget* parent = nullptr);
    QString label() const { return m_label; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_label;
};

// A stored hotkey (key code and modifier flags of the stored form) shown as a
// row of key caps joined by "+": one cap per modifier, then one for the key.
class HotkeyKeyCapsView : public QWidget {
    Q_OBJECT
public:
    HotkeyKeyCapsView(qint64 keyCode, qint64 modifiers, QWidget* parent = nullptr);

    void setHotkey(qint64 keyCode, qint64 modifiers);
    QStringList labels() const { return labels(m_keyCode, m_modifiers); }

    // The cap labels: "fn", "Ctrl", "Alt", "Shift", "Super" for the flags that
    // are set, in that order, then the key's name (a lone modifier key's name
    // only when it differs from every cap already listed). A negative mask
    // counts as no modifiers.
    static QStringList labels(qint64 keyCode, qint64 modifiers);
    // The keys that can be a hotkey on their own: left/right Super, Shift,
    // Alt, Control, and fn.
    static bool isStandaloneModifierKeyCode(qint64 keyCode);
    // The cap label of a stored key code; "Key" and the decimal code for keys
    // without a name of their own.
    static QString keyCodeString(qint64 keyCode);

private:
    void rebuild();

    qint64 m_keyCode;
    qint64 m_modifiers;
};
