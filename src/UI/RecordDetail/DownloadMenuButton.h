#pragma once

#include "UI/RecordDetail/RecordDetailWidgets.h"

class QMenu;

// The action bar's export button: a download symbol and the Download text on a
// rounded rectangle of the theme's surface colour (80 % under the pointer);
// a click pops up the menu of entries the caller adds to menu().
class DownloadMenuButton : public ChipButton {
    Q_OBJECT
public:
    explicit DownloadMenuButton(QWidget* parent = nullptr);
    QMenu* menu() const { return m_menu; }
    bool isHovered() const { return m_hovered; }

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    static Look makeLook(bool hovered);
    QMenu* m_menu;
    bool m_hovered = false;
};
