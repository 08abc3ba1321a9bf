#pragma once

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

// Keeps the keyboard focus on a control while the part of a window that holds
// it is built anew: the one mechanism every rebuilt part of a window uses.
//
// Made before the rebuild, the keeper notes the control of the area that has
// the window's focus (the application's focus, or the window's own focus
// control while a popup of another window has the keys), how it is named
// (class, object name and its "focusKey" property, or its text where it has
// no such key) and the Tab stops of the area before and after it. When the
// application's focus is on that control it is parked on the area itself, so
// that the control going away hands it to no other part of the window.
//
// restore() after the rebuild gives the focus to the control that replaces
// it, in this order: the one named alike; else, when as many controls share
// its class and object name as before (their texts changed: another
// language, another chosen tab), the one at its place among them; else its
// nearest neighbour that still stands, first those that came after it, then
// those before; else the area's first control. A fallback never lands on a
// destructive control (markDestructive) nor on a disabled one. While a popup
// of another window has the keys, the focus is given when that popup goes,
// to the control that replaces the noted one at that moment, so that further
// rebuilds meanwhile are followed. Nothing happens when the focus was not
// inside the area, or when after the rebuild it already stands on a control
// of the area (one that was kept, or one the rebuild gave it to).
//
// Main thread only.
class DSFocusKeeper {
public:
    // kept: a part of area that may outlive the rebuild; focus inside it is
    // noted but not parked, so that it stays where it is when the part stays.
    explicit DSFocusKeeper(QWidget* area, const QWidget* kept = nullptr);

    // Whether the focus was inside the area when the keeper was made.
    bool hadFocus() const { return m_had; }
    // Gives the focus to the replacing control (or arranges it for when the
    // open popup goes); true when a control took it or will.
    bool restore() const;

    // A control that deletes or discards something: a rebuild gives it the
    // focus only when it had it before.
    static void markDestructive(QWidget* control);
    static bool isDestructive(const QWidget* control);

    // Puts the controls on the window's Tab road one after the other, in the
    // order given, right after start when start is given (a page that takes
    // the focus itself when it opens, though Tab does not stop on it).
    // Controls of another window than the first (or start's) are left out.
    static void layTabRoad(const QList<QWidget*>& controls, QWidget* start = nullptr);
    // The controls inside part and in its window that Tab can reach, in the
    // order of the window's Tab road from part on, or in the order they were built.
    enum class Order { road, built };
    static QList<QWidget*> tabStops(const QWidget* part, Order order);

    // How a control is named across a rebuild.
    struct Mark {
        QString className;
        QString name;
        QString key;
        bool operator==(const Mark&) const = default;
    };
    struct Noted {
        Mark mark;
        qsizetype index = -1; // among the controls of its class and name
        qsizetype count = 0; // how many those were
        QList<Mark> after; // the area's stops after it, nearest first
        QList<Mark> before; // and before it
    };

private:
    QPointer<QWidget> m_area;
    bool m_had = false;
    Noted m_noted;
};
