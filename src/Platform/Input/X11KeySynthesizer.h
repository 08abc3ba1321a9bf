#pragma once

#include <QList>
#include <QString>

#include <chrono>
#include <optional>

class Clock;
typedef struct _XDisplay Display;

// Synthetic key presses through XTest on a connection of its own. Typing does
// not depend on the keyboard layout: each character is put on a spare key
// code (one with no symbols) just before it is pressed. The spare codes get
// back what they held a while after the last use (finishTyping()), once the
// target has had time to look the characters up. Main thread only.
class X11KeySynthesizer
{
public:
    enum class Result { ok, noDisplay, noKey };
    // Control+V pastes the clipboard in most applications, Shift+Control+V in
    // most terminal emulators; Shift+Insert pastes the primary selection in
    // the classic X terminals, which bind no key to the clipboard.
    enum class PasteShortcut { controlV, shiftControlV, shiftInsert };

    // How long after the last typed character the spare codes stay mapped.
    static constexpr std::chrono::milliseconds keymapRestoreDelay {1000};

    X11KeySynthesizer();
    ~X11KeySynthesizer();
    X11KeySynthesizer(const X11KeySynthesizer&) = delete;
    X11KeySynthesizer& operator=(const X11KeySynthesizer&) = delete;

    // The paste shortcut, after releasing the modifier keys the user still
    // holds.
    Result sendPasteShortcut(PasteShortcut shortcut = PasteShortcut::controlV);
    // Presses and releases one key per code point of text.
    Result typeText(const QString& text);
    // Schedules the spare codes' restore after keymapRestoreDelay on Clock.
    void finishTyping();

    // The keysym that stands for one Unicode code point.
    static unsigned long keysymForCodePoint(char32_t codePoint);

private:
    struct Spare {
        int keyCode = 0;
        QList<unsigned long> original; // what the code held before we used it
        QList<unsigned long> ours; // what it holds since our last change
        unsigned long keysym = 0; // the symbol we put on it; 0 while unused
    };

    bool open();
    QList<unsigned long> mappingOf(int keyCode);
    void beginKeymapUse();
    void restoreKeymap();
    int keyCodeFor(unsigned long keysym);
    int keyCodeInKeymap(unsigned long keysym);
    void sendKey(int keyCode, bool press);
    void releaseHeldModifiers();

    Display* m_display = nullptr;
    QList<Spare> m_spares; // chosen afresh for each run of use
    bool m_sparesChosen = false;
    int m_nextSpare = 0;
    std::optional<quint64> m_pendingRestore;
    Clock* m_restoreClock = nullptr;
};
