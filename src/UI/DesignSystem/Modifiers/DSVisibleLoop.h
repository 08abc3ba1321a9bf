#pragma once

#include <QObject>
#include <QPointer>

class QAbstractAnimation;
class QWidget;

// Runs a looping animation only while its widget is on screen. A loop that
// nobody sees still wakes the process at every frame of Qt's animation timer
// (about 60 times a second, for as long as the process lives); this one stops
// when the widget, or the window it is in, is hidden or minimised, and starts
// again from its beginning when the widget is shown. The owner states whether
// it wants the loop (setWanted) instead of starting the animation itself; while
// the loop is not wanted the animation is the owner's to run (a one-shot move).
// Main thread only; it belongs to the animation.
class DSVisibleLoop : public QObject {
    Q_OBJECT
public:
    DSVisibleLoop(QWidget* widget, QAbstractAnimation* animation);

    void setWanted(bool wanted);
    bool isWanted() const { return m_wanted; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void apply();

    QPointer<QWidget> m_widget;
    QAbstractAnimation* m_animation;
    bool m_wanted = false;
    bool m_shown = false;
};
