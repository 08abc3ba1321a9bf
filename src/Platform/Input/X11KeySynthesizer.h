#pragma once

#include <QList>
#include <QString>

typedef struct _XDisplay Display;

// Synthetic key presses through XTest on a connection of its own. Typing does
// not depend on the keyboard layout: each character is put on a spare key
// code (one with no symbols) just before it is pressed, and the spare codes
// are cleared again by finishTyping(). Main thread only.
class X11KeySynthesizer
{
public:
    enum class Result { ok, noDisplay, noKey };

    X11KeySynthesizer();
    ~X11KeySynthesizer();
    X11KeySynthesizer(const X11KeySynthesizer&) = delete;
    X11KeySynthesizer& operator=(const X11KeySynthesizer&) = delete;

    // Control+V, the paste shortcut of X11 applications.
    Result sendPasteShortcut();
    // Presses and releases one key per code point of text.
    Result typeText(const QString& text);
    // Gives the spare key codes their empty mapping back.
    void finishTyping();

    // The keysym that stands for one Unicode code point.
    static unsigned long keysymForCodePoint(char32_t codePoint);

private:
    bool open();
    int keyCodeFor(unsigned long keysym);
    void pressAndRelease(int keyCode);

    Display* m_display = nullptr;
    QList<int> m_spareKeyCodes;
    QList<unsigned long> m_spareSymbols; // what each spare code holds now
    int m_nextSpare = 0;
};
