#pragma once

#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>
#include <utility>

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
//    alone it is recorded as that key with no flags; where a lone modifier is
//    allowed, held 0.5 s (on Clock) it is recorded while still held; a second
//    modifier or a key drops it;
//  - a shifted symbol (Shift+1 gives "exclam") stands for its key.
// A combination that cannot work is refused (refused(), recording goes on):
//  - a key that is not a modifier or a function key, without Control, Alt or
//    Super, would be taken from every application;
//  - the other hotkey's combination;
//  - a lone modifier where the rules do not allow one: the toggle hotkey
//    acts on key presses, which a modifier alone never gives, and its grab
//    would hold the whole keyboard while the modifier is down;
//  - a key combination another program holds (the rules' check; lone
//    modifiers are never grabbed and need no check).
// After a result the engine is idle until start() again. Main thread only.
class HotkeyRecorderEngine : public QObject {
    Q_OBJECT
public:
    static constexpr int loneModifierDelayMs = 500;
    static constexpr qint64 modifierMask = 0x1E0000;

    enum class Refusal { takenFromEveryApplication, otherHotkey, takenByAnotherProgram, loneModifier };
    // What a combination is checked against before it is recorded.
    struct Rules {
        std::optional<std::pair<qint64, qint64>> otherHotkey; // key code and flags
        // Whether another program holds the combination (key code, flags).
        std::function<bool(qint64, qint64)> isTakenByAnotherProgram;
        // Whether a modifier key alone may be the hotkey (the hold hotkey,
        // not the toggle hotkey).
        bool allowsLoneModifier = true;
    };

    explicit HotkeyRecorderEngine(QObject* parent = nullptr);
    ~HotkeyRecorderEngine() override;

    void setRules(Rules rules) { m_rules = std::move(rules); }
    // Why the last combination was refused, until the next key or start().
    std::optional<Refusal> lastRefusal() const { return m_lastRefusal; }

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
    void refused(HotkeyRecorderEngine::Refusal reason);
    void cancelled();
    void modifiersChanged();

private:
    // Records the combination or, when it cannot work, refuses it.
    void conclude(quint16 keyCode, qint64 modifiers);
    std::optional<Refusal> refusalFor(quint16 keyCode, qint64 modifiers) const;
    void finish();
    void clearPending();
    void pendingTimedOut(quint64 generation);

    Rules m_rules;
    std::optional<Refusal> m_lastRefusal;
    bool m_recording = false;
    QSet<quint16> m_heldModifierKeys;
    std::optional<quint16> m_pendingKeyCode;
    std::optional<quint64> m_timerId;
    quint64 m_generation = 0;
};
