#pragma once

#include "Platform/Input/KeyEventTap.h"

#include <QWidget>

#include <functional>
#include <memory>

class HotkeyCheckCard;
class HotkeyServiceProtocol;
class HotkeyTakenNote;
class QDialog;
class QStackedWidget;
struct SettingsEnvironment;

// The fourth page: the user presses the hotkeys the program listens to once
// each (the stored hold and toggle hotkeys; right Super held and Alt+Space
// unless changed) and sees each check pass; another hotkey saved meanwhile
// takes the place of the one shown, untested. A listening-only key tap
// (no grabs, nothing swallowed) feeds it while the page's window is active, so
// it also sees Alt+Space where the desktop keeps that combination for itself;
// a hotkey the running listener reports taken by another program is not
// ticked, and its card offers to choose another. It stores nothing and
// reports nothing. Main thread only.
class HotkeyTestStepView : public QWidget {
    Q_OBJECT
public:
    static constexpr quint64 commandFlag = 1u << 20; // Super
    static constexpr quint64 optionFlag = 1u << 19;  // Alt
    static constexpr std::chrono::milliseconds toggleHighlight {300};

    // How the page listens; tests put a fake tap and their own idea of
    // "active" in place.
    struct Environment {
        std::function<std::unique_ptr<KeyEventTap>()> makeTap;
        std::function<bool(const QWidget*)> isActive;
        // The running listener: a hotkey another program holds is never
        // ticked here (it would not fire) and says so.
        HotkeyServiceProtocol* hotkeys = nullptr;
        // Where another hotkey is chosen: the hotkey settings, over the
        // window of the control that asked (onboarding's own).
        std::function<void(QWidget* from)> chooseAnother;
    };
    static Environment& environment();
    static void resetEnvironment();
    // The action of a "Choose another" button in from (none without a way
    // to choose).
    static std::function<void()> chooseAnotherFrom(QWidget* from);
    // Opens the settings at their hotkeys page alone, window-modal over
    // from's window, so that they stay above it; nothing else opens.
    static QDialog* openHotkeySettings(QWidget* from, const SettingsEnvironment& settings);

    explicit HotkeyTestStepView(QWidget* parent = nullptr);
    ~HotkeyTestStepView() override;

    bool cmdPressed() const { return m_cmdPressed; }
    bool cmdConfirmed() const { return m_cmdConfirmed; }
    bool spacePressed() const { return m_spacePressed; }
    bool spaceConfirmed() const { return m_spaceConfirmed; }
    bool isListening() const { return m_tap != nullptr; }
    // The completion note (shown once both checks passed) and the skip hint.
    QWidget* completionRow() const { return m_completion; }
    QWidget* skipHint() const { return m_skip; }
    HotkeyCheckCard* holdCard() const { return m_holdCard; }
    HotkeyCheckCard* toggleCard() const { return m_toggleCard; }
    // The notes under the cards, shown while another program holds that hotkey.
    HotkeyTakenNote* holdTakenNote() const { return m_holdTaken; }
    HotkeyTakenNote* toggleTakenNote() const { return m_toggleTaken; }

    void handle(const KeyTapEvent& event);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    // A stored hotkey: key code and modifier flags.
    struct Combination {
        quint16 keyCode = 0;
        quint64 modifiers = 0;
        bool operator==(const Combination&) const = default;
    };

    void installKeyMonitor();
    void removeKeyMonitor();
    // Takes the stored hotkeys; a changed one starts untested.
    void readHotkeys();
    void refresh();

    Combination m_hold;
    Combination m_toggle;

    bool m_cmdPressed = false;
    bool m_cmdConfirmed = false;
    bool m_spacePressed = false;
    bool m_spaceConfirmed = false;
    std::unique_ptr<KeyEventTap> m_tap;

    HotkeyCheckCard* m_holdCard;
    HotkeyCheckCard* m_toggleCard;
    HotkeyTakenNote* m_holdTaken;
    HotkeyTakenNote* m_toggleTaken;
    QWidget* m_completion;
    QWidget* m_skip;
};

// One check of the hotkey page: key caps, the mode and what it does, and a
// caption; it turns to the passed look at the first press.
class HotkeyCheckCard : public QWidget {
    Q_OBJECT
public:
    HotkeyCheckCard(const QStringList& keys, const QString& mode, const QString& description, const QString& caption,
        QWidget* parent = nullptr);

    void setState(bool pressed, bool passed);
    bool isPassed() const { return m_passed; }
    // The labels of the key caps.
    void setKeys(const QStringList& keys);
    QStringList keys() const;
    // The scale the key caps are drawn at now.
    qreal keyScale() const;
    QWidget* checkMark() const { return m_mark; }

private:
    class Panel;
    Panel* m_panel;
    class KeyGroup;
    KeyGroup* m_keys;
    QWidget* m_mark;
    class OnboardingText* m_caption;
    bool m_pressed = false;
    bool m_passed = false;
};
