#pragma once

#include <QObject>

#include <functional>

class QCoreApplication;

// Ctrl+Q quits from every window of the application: the main window, the
// sign-in window, sheets, dialogs and pop-ups alike. One filter on the
// application sees each key press before the widget it is meant for; a widget
// that takes the key for itself (it accepts the ShortcutOverride event, as a
// hotkey recorder does while recording) keeps it. Main thread only.
class ApplicationQuitShortcut : public QObject {
    Q_OBJECT
public:
    explicit ApplicationQuitShortcut(std::function<void()> quit, QObject* parent = nullptr);

    void install(QCoreApplication& app);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::function<void()> m_quit;
};
