#pragma once

#include <QWidget>

#include <functional>

class DSButton;
class HotkeyServiceProtocol;

// The note shown where a hotkey is presented while another program holds its
// keys (so that it never fires): a warning symbol, "Taken by another program"
// and, when given an action, a "Choose another" button. It shows itself only
// while the listener reports that hotkey taken, and follows its changes.
class HotkeyTakenNote : public QWidget {
    Q_OBJECT
public:
    enum class Which { hold, toggle };

    // A null service never reports anything taken.
    HotkeyTakenNote(HotkeyServiceProtocol* hotkeys, Which which, std::function<void()> chooseAnother,
        QWidget* parent = nullptr);

    // Whether the listener reports this note's hotkey taken.
    bool isTaken() const;
    DSButton* chooseButton() const { return m_choose; }

signals:
    void takenChanged(bool taken);

private:
    void refresh();

    HotkeyServiceProtocol* m_hotkeys;
    Which m_which;
    DSButton* m_choose = nullptr;
    bool m_shown = false;
};
