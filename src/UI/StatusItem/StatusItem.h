#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

class QMenu;
class QSystemTrayIcon;

// The application's one item in the desktop's system tray: a symbol that
// tells the recording state, a menu that opens on a right click, and the
// program's icon: its activation (a left click, or Activate over the
// StatusNotifierItem protocol) is the user's request for the program's
// window. The menu is replaced as a whole; the item keeps the current one.
// Where the desktop has no tray the item still holds its symbol and menu
// (they are simply not shown). Main thread only.
class StatusItem : public QObject {
    Q_OBJECT
public:
    static inline const QString fallbackSymbol = QStringLiteral("mic.circle");

    explicit StatusItem(QObject* parent = nullptr);
    ~StatusItem() override;

    // Shows the named symbol; an unknown name shows fallbackSymbol, and when
    // even that cannot be drawn the item stays as it was. Returns the name shown.
    QString setSymbol(const QString& name);
    QString symbolName() const { return m_symbol; }
    QIcon icon() const;

    void setMenu(std::unique_ptr<QMenu> menu);
    QMenu* menu() const { return m_menu.get(); }

    static bool isTrayAvailable();
    // The symbol as the tray shows it, size × size pixels: in the panel's
    // foreground colour when the tray names one, else light with a dark rim.
    static QImage panelImage(const QString& name, int size, const std::optional<QColor>& panelForeground);
    static QIcon panelIcon(const QString& name, const std::optional<QColor>& panelForeground);
    QSystemTrayIcon* trayIcon() const { return m_tray; }

signals:
    // The user activated the item (not its menu).
    void activated();

private:
    QSystemTrayIcon* m_tray;
    std::unique_ptr<QMenu> m_menu;
    QString m_symbol;
};
