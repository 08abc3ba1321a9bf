#pragma once

#include "UI/Settings/HotkeyRecorderEngine.h"

#include <QAbstractButton>
#include <QFrame>
#include <QPointer>
#include <QWidget>

#include <functional>

class DSText;

// The field in which the next key combination is pressed. While recording it
// holds the keyboard (so that Super and Alt+Space, which the desktop would
// otherwise take, reach it), reads each event's native keysym and hands it to
// HotkeyRecorderEngine. A click starts recording; Escape cancels. Tab and
// Shift+Tab stop recording and move on, so the keyboard reaches the buttons
// beside the field; reached again with the keyboard, the field records.
class HotkeyRecorderView : public QWidget {
    Q_OBJECT
public:
    explicit HotkeyRecorderView(QWidget* parent = nullptr);
    ~HotkeyRecorderView() override;

    bool isRecording() const { return m_engine.isRecording(); }
    void setRecording(bool recording);
    HotkeyRecorderEngine& engine() { return m_engine; }
    // The text the field shows now.
    QString displayText() const;
    // Wide enough for the longest text the field shows, with its padding on
    // both sides; never below 150 × 32.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    // The room between the field's edges and its text.
    static constexpr int horizontalPadding = 12;

signals:
    void recorded(qint64 keyCode, qint64 modifiers);
    void cancelled();

protected:
    // While recording every combination is the recorder's, none an
    // application shortcut (Ctrl+Q records, it does not quit).
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    static unsigned long keysymOf(const QKeyEvent* event);
    void holdKeyboard(bool hold);

    HotkeyRecorderEngine m_engine;
    bool m_holdsKeyboard = false;
};

// The popover under a hotkey row: title, hint, the recorder (already
// recording), why the last combination was refused, a reset link and a
// cancel button. It ends exactly once however
// it goes away (a result, reset, cancel, a click outside, the window closing)
// and then calls onEnded, which the settings window uses to resume the global
// hotkey listener.
class HotkeyPopover : public QFrame {
    Q_OBJECT
public:
    struct Actions {
        std::function<void(qint64 keyCode, qint64 modifiers)> record;
        std::function<void()> reset;
        std::function<void()> onEnded;
    };
    HotkeyPopover(const QString& title, Actions actions, QWidget* parent = nullptr);
    static constexpr int minimumWidth = 280;
    ~HotkeyPopover() override;

    HotkeyRecorderView* recorder() const { return m_recorder; }
    // Why the last combination was refused; hidden while there is none.
    DSText* refusalText() const { return m_refusal; }
    // The localisation key of a refusal's explanation.
    static QString refusalKey(HotkeyRecorderEngine::Refusal refusal);
    QAbstractButton* resetButton() const { return m_reset; }
    QAbstractButton* cancelButton() const { return m_cancel; }
    // Shows the popover below anchor, its left edge at the anchor's.
    void popUpBelow(QWidget* anchor);

protected:
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void end();
    // Below the anchor popUpBelow was given, within its screen.
    void place();

    Actions m_actions;
    HotkeyRecorderView* m_recorder;
    DSText* m_refusal;
    QAbstractButton* m_reset;
    QAbstractButton* m_cancel;
    QPointer<QWidget> m_anchor;
    bool m_ended = false;
};
