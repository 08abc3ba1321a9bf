#pragma once

#include <QObject>
#include <QSet>
#include <QString>

// Turns the key presses and releases seen while a hotkey is being recorded
// into one stored hotkey (key code and modifier flags of the stored form, see
// X11KeyMap), a lone modifier, or a cancellation.
//
// Events come as X11 keysyms. The held modifiers are tracked here from the
// presses and releases themselves, so the answer does not depend on what the
// display server reports as the modifier state. Rules:
//  - Escape, with or without modifiers, cancels;
//  - any other key the stored form knows is recorded with the held
//    Shift/Control/Alt/Super flags (mask 0x1E0000); Caps Lock and keys the
//    stored form cannot express are ignored and recording goes on;
//  - a modifier key pressed while no other is held becomes pending: released
//    alone it is recorded as that key with no flags; held 0.5 s (on Clock) it
//    is recorded while still held; a second modifier or a key drops it.
// After a result the engine is idle until start() again. Main thread only.
class HotkeyRecorderEngine : public QObject {
    Q_OBJECT
public:
    static constexpr int loneModifierDelayMs = 500;
    static constexpr qint64 modifierMask = 0x1E0000;

    explicit HotkeyRecorderEngine(QObject* parent = nullptr);
    ~HotkeyRecorderEngine() override;

    void start();
    // Ends recording without a result and without a signal.
    void stop();
    bool isRecording() const { return m_recording; }
    // The flags of the modifiers held now (for the field's "⇧…" hint).
    qint64 currentModifiers() const;

    // Both return whether the event belongs to the recording (and should not
    // reach anything else).
    bool keyPressed(unsigned long keysym);
    bool keyReleased(unsigned long keysym);

signals:
    void recorded(qint64 keyCode, qint64 modifiers);
    void cancelled();
    void modifiersChanged();

private:
    void finish();
    void clearPending();
    void pendingTimedOut(quint64 generation);

    bool m_recording = false;
    QSet<quint16> m_heldModifierKeys;
    std::optional<quint16> m_pendingKeyCode;
    std::optional<quint64> m_timerId;
    quint64 m_generation = 0;
};
