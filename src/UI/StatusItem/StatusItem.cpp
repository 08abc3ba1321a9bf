#include "UI/StatusItem/StatusItem.h"

#include "Platform/Symbols/Symbols.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QPalette>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace {

// The symbol at the tray's usual sizes, in the panel's text colour.
QIcon symbolIcon(const QString& name)
{
    const QColor color = QGuiApplication::palette().color(QPalette::WindowText);
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48}) {
        const QImage image = Symbols::image(name, size, color, 1.0);
        if (image.isNull())
            return QIcon();
        icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}

} // namespace

StatusItem::StatusItem(QObject* parent)
    : QObject(parent)
    , m_tray(new QSystemTrayIcon(this))
{
    m_tray->setToolTip(QStringLiteral("Murmelo"));
    // A left click opens the menu as well; the item has no other action.
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger && m_menu)
            m_menu->popup(QCursor::pos());
    });
}

StatusItem::~StatusItem()
{
    m_tray->setContextMenu(nullptr);
    m_tray->hide();
}

QString StatusItem::setSymbol(const QString& name)
{
    QString shown = name;
    QIcon icon = Symbols::resolves(name) ? symbolIcon(name) : QIcon();
    if (icon.isNull()) {
        shown = fallbackSymbol;
        icon = symbolIcon(fallbackSymbol);
    }
    if (icon.isNull())
        return m_symbol;
    m_symbol = shown;
    m_tray->setIcon(icon);
    if (!m_tray->isVisible())
        m_tray->show();
    return m_symbol;
}

QIcon StatusItem::icon() const
{
    return m_tray->icon();
}

void StatusItem::setMenu(std::unique_ptr<QMenu> menu)
{
    m_tray->setContextMenu(menu.get());
    // The old menu may be the one whose action runs right now.
    if (m_menu)
        m_menu.release()->deleteLater();
    m_menu = std::move(menu);
}

bool StatusItem::isTrayAvailable()
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}
