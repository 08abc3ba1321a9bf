#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

// Keeps the keyboard focus on a control while the part of a window that holds
// it is built anew. Made before the rebuild, it notes the focused control
// inside the area (its class, object name and text, and its place among the
// controls that share them) and parks the focus on the area itself, so that
// the control going away hands it to no other part of the window. restore()
// after the rebuild gives the focus to the control that replaces it: the one
// with the same class, name and text, else the one at the same place among
// those of that class and name, else the area's first control. Nothing
// happens when the focus was not inside the area. Main thread only.
class DSFocusKeeper {
public:
    explicit DSFocusKeeper(QWidget* area);

    // Whether the focus was inside the area when the keeper was made.
    bool hadFocus() const { return m_had; }
    // Gives the focus to the replacing control; true when one took it.
    bool restore() const;

private:
    QPointer<QWidget> m_area;
    bool m_had = false;
    QString m_className;
    QString m_name;
    QString m_text;
    int m_index = -1;
};
