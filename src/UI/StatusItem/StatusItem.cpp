#include "UI/StatusItem/StatusItem.h"

#include "Platform/Desktop/TrayPanelColors.h"
#include "Platform/Symbols/Symbols.h"
#include "UI/DesignSystem/Tokens/DSColor.h"

#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

QImage StatusItem::panelImage(const QString& name, int size, const std::optional<QColor>& panelForeground)
{
    if (panelForeground)
        return Symbols::image(name, size, *panelForeground, 1.0);
    // No colour from the tray: light on a dark rim reads on dark and light panels alike.
    const QImage glyph = Symbols::image(name, size, DSColor::textPrimary().dark, 1.0);
    const QImage rim = Symbols::image(name, size, DSColor::textPrimary().light, 1.0);
    if (glyph.isNull() || rim.isNull())
        return QImage();
    QImage image(glyph.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    for (const QPoint offset : {QPoint(-1, 0), QPoint(1, 0), QPoint(0, -1), QPoint(0, 1), QPoint(-1, -1),
             QPoint(1, -1), QPoint(-1, 1), QPoint(1, 1)})
        painter.drawImage(offset, rim);
    painter.drawImage(QPoint(0, 0), glyph);
    return image;
}

QIcon StatusItem::panelIcon(const QString& name, const std::optional<QColor>& panelForeground)
{
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48}) {
        const QImage image = panelImage(name, size, panelForeground);
        if (image.isNull())
            return QIcon();
        icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}

StatusItem::StatusItem(QObject* parent)
    : QObject(parent)
    , m_tray(new QSystemTrayIcon(this))
{
    m_tray->setToolTip(QStringLiteral("Murmelo"));
    // The right click opens the context menu (the tray or Qt shows it); the
    // left click, and a host's Activate, are the item's own action.
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger)
            emit activated();
    });
}

StatusItem::~StatusItem()
{
    m_tray->setContextMenu(nullptr);
    m_tray->hide();
}

QString StatusItem::setSymbol(const QString& name)
{
    // The tray sits on the desktop's panel, not in one of our windows: its
    // colour comes from the tray, never from the application's palette.
    const std::optional<QColor> panel = TrayPanelColors::foreground();
    QString shown = name;
    QIcon icon = Symbols::resolves(name) ? panelIcon(name, panel) : QIcon();
    if (icon.isNull()) {
        shown = fallbackSymbol;
        icon = panelIcon(fallbackSymbol, panel);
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
