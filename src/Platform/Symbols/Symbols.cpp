#include "Platform/Symbols/Symbols.h"

#include <QCache>
#include <QFile>
#include <QHash>
#include <QMutex>
#include <QPainter>
#include <QSvgRenderer>

// Outside any namespace: the resource initialiser is a global function.
static void initSymbolResources()
{
    Q_INIT_RESOURCE(Symbols);
}

namespace {

void initResources()
{
    static const bool done = [] {
        initSymbolResources();
        return true;
    }();
    Q_UNUSED(done);
}

// Symbol name → Adwaita icon (folder/name without "-symbolic.svg"), or an own
// SVG (":own").
const QHash<QString, QString>& table()
{
    static const QHash<QString, QString> map = {
        {"app.dashed", "mimetypes/application-x-executable"},
        {"app.badge", ":own"},
        {"arrow.clockwise", "actions/view-refresh"},
        {"arrow.down.circle", "actions/go-down"},
        {"arrow.down.circle.fill", "actions/document-save"},
        {"arrow.down.doc", "places/folder-download"},
        {"arrow.down.right", ":own"},
        {"arrow.down.right.and.arrow.up.left", "actions/view-restore"},
        {"arrow.triangle.2.circlepath", "emblems/emblem-synchronizing"},
        {"arrow.triangle.2.circlepath.circle.fill", "emblems/emblem-synchronizing"},
        {"arrow.turn.down.right", "actions/mail-forward"},
        {"arrow.up.right", ":own"},
        {"arrow.up.right.square", "actions/go-jump"},
        {"book", "apps/help-contents"},
        {"building.2", "mimetypes/x-office-document"},
        {"calendar", "mimetypes/x-office-calendar"},
        {"character.bubble", "actions/chat-message-new"},
        {"chart.bar", "mimetypes/x-office-spreadsheet"},
        {"chart.bar.fill", "mimetypes/x-office-spreadsheet"},
        {"chart.bar", "mimetypes/x-office-spreadsheet"},
        {"chart.bar.xaxis", ":own"},
        {"checklist", "ui/checkbox-checked"},
        {"checkmark", "actions/object-select"},
        {"checkmark.circle.fill", ":own"},
        {"checkmark.icloud", "emblems/emblem-ok"},
        {"checkmark.seal.fill", "emblems/emblem-default"},
        {"checkmark.shield", "status/security-high"},
        {"chevron.down", "ui/pan-down"},
        {"chevron.left", "ui/pan-start"},
        {"chevron.right", "ui/pan-end"},
        {"chevron.up.chevron.down", ":own"},
        {"circle.circle", "ui/radio-checked"},
        {"circle.lefthalf.filled", ":own"},
        {"clock", "actions/document-open-recent"},
        {"clock.arrow.circlepath", "actions/document-open-recent"},
        {"command", "devices/input-keyboard"},
        {"divide.circle", ":own"},
        {"doc.on.doc", "actions/edit-copy"},
        {"doc.plaintext", "mimetypes/text-x-generic"},
        {"doc.text", "mimetypes/x-office-document"},
        {"envelope", "status/mail-unread"},
        {"envelope.badge", "status/mail-unread"},
        {"exclamationmark.circle", "status/dialog-error"},
        {"exclamationmark.icloud", "status/network-error"},
        {"exclamationmark.shield.fill", "status/security-low"},
        {"exclamationmark.triangle", "status/dialog-warning"},
        {"exclamationmark.triangle.fill", "status/dialog-warning"},
        {"face.smiling", "emotes/face-smile"},
        {"gear.badge.checkmark", "emblems/emblem-system"},
        {"gearshape", "emblems/emblem-system"},
        {"globe", "legacy/preferences-desktop-locale"},
        {"hand.raised.fill", "status/changes-prevent"},
        {"icloud", "status/network-transmit-receive"},
        {"icloud.slash", "status/network-offline"},
        {"info.circle", ":own"},
        {"info.circle.fill", ":own"},
        {"internaldrive", "devices/drive-harddisk"},
        {"key", "status/dialog-password"},
        {"keyboard", "devices/input-keyboard"},
        {"key.fill", "status/dialog-password"},
        {"laptopcomputer", "devices/computer"},
        {"link", "actions/insert-link"},
        {"list.bullet", "actions/view-list-bullet"},
        {"lock.icloud", "status/channel-secure"},
        {"lock.open", "status/changes-allow"},
        {"lock.shield", "status/security-high"},
        {"lock.shield.fill", "status/channel-secure"},
        {"macbook", "devices/computer"},
        {"magnifyingglass", "actions/system-search"},
        {"mic", "devices/audio-input-microphone"},
        {"menubar.rectangle", "ui/focus-legacy-systray"},
        {"mic.badge.plus", "devices/audio-input-microphone"},
        {"mic.badge.xmark", "status/microphone-disabled"},
        {"mic.circle", ":own"},
        {"mic.circle.fill", ":own"},
        {"mic.fill", "devices/audio-input-microphone"},
        {"moon", "status/weather-clear-night"},
        {"note.text", "mimetypes/text-x-generic"},
        {"paintbrush", "legacy/preferences-desktop-appearance"},
        {"paintpalette", "legacy/preferences-color"},
        {"pause.fill", "actions/media-playback-pause"},
        {"pencil", "actions/document-edit"},
        {"person", "status/avatar-default"},
        {"person.2", "legacy/system-users"},
        {"person.2.fill", "legacy/system-users"},
        {"person.2.wave.2", ":own"},
        {"person.crop.circle.badge.minus", "actions/system-switch-user"},
        {"person.fill", "status/avatar-default"},
        {"person.fill.questionmark", "status/dialog-question"},
        {"play.circle", "actions/media-playback-start"},
        {"play.fill", "actions/media-playback-start"},
        {"plus", "actions/list-add"},
        {"plus.circle.fill", ":own"},
        {"questionmark.circle", "status/dialog-question"},
        {"rectangle.topthird.inset.filled", "devices/video-display"},
        {"server.rack", "places/network-server"},
        {"rectangle.portrait.and.arrow.right", "actions/system-log-out"},
        {"sidebar.left", "actions/sidebar-show"},
        {"slash.circle", "actions/action-unavailable"},
        {"sparkles", "status/starred"},
        {"speaker.slash.fill", "status/audio-volume-muted"},
        {"speaker.wave.1.fill", "status/audio-volume-low"},
        {"speaker.wave.2", "status/audio-volume-medium"},
        {"speaker.wave.2.fill", "status/audio-volume-medium"},
        {"speaker.wave.3.fill", "status/audio-volume-high"},
        {"square", "actions/media-playback-stop"},
        {"square.and.arrow.up", "actions/send-to"},
        {"square.stack.3d.up", "actions/view-paged"},
        {"star", ":own"},
        {"star.fill", "status/starred"},
        {"stop.fill", ":own"},
        {"sun.max", "status/weather-clear"},
        {"tag", "actions/bookmark-new"},
        {"tag.fill", "places/user-bookmarks"},
        {"tag.slash", "actions/edit-clear-all"},
        {"text.bubble", "actions/chat-message-new"},
        {"text.justify.leading", "actions/format-justify-left"},
        {"text.word.spacing", "actions/format-justify-fill"},
        {"textformat.abc", "actions/tools-check-spelling"},
        {"trash", "places/user-trash"},
        {"tray", "places/folder"},
        {"video.fill", "devices/camera-video"},
        {"wand.and.stars", "actions/tools-check-spelling"},
        {"waveform", "mimetypes/audio-x-generic"},
        {"waveform.slash", "status/microphone-sensitivity-muted"},
        {"wifi.slash", "status/network-wireless-offline"},
        {"xmark", "ui/window-close"},
        {"xmark.circle.fill", ":own"},
    };
    return map;
}

} // namespace

namespace Symbols {

QString adwaitaFolder()
{
    return QStringLiteral("/usr/share/icons/Adwaita/scalable");
}

QStringList knownNames()
{
    QStringList names = table().keys();
    names.sort();
    return names;
}

QString sourcePath(const QString& name)
{
    const auto it = table().constFind(name);
    if (it == table().constEnd())
        return {};
    QString path;
    if (*it == QLatin1String(":own")) {
        initResources();
        path = QStringLiteral(":/symbols/") + name + QStringLiteral(".svg");
    } else {
        path = adwaitaFolder() + QLatin1Char('/') + *it + QStringLiteral("-symbolic.svg");
    }
    return QFile::exists(path) ? path : QString();
}

bool resolves(const QString& name)
{
    return !sourcePath(name).isEmpty();
}

QIcon icon(const QString& name)
{
    const QString path = sourcePath(name);
    return path.isEmpty() ? QIcon() : QIcon(path);
}

namespace {

QImage render(const QString& name, qreal pointSize, const QColor& color, qreal devicePixelRatio)
{
    const QString path = sourcePath(name);
    const int side = qMax(1, qCeil(pointSize * devicePixelRatio));
    QImage out(side, side, QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    if (path.isEmpty())
        return out;
    QSvgRenderer renderer(path);
    if (!renderer.isValid())
        return out;
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    renderer.render(&p, QRectF(0, 0, side, side));
    // Keep the shape's coverage, take the colour from the tint.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(out.rect(), color);
    p.end();
    out.setDevicePixelRatio(devicePixelRatio);
    return out;
}

} // namespace

QImage image(const QString& name, qreal pointSize, const QColor& color, qreal devicePixelRatio)
{
    // Views draw the same few symbols on every paint: reading and rendering the SVG
    // each time costs more than the rest of a list row's painting.
    static QMutex mutex;
    static QCache<QString, QImage> cache(8 * 1024 * 1024); // bytes
    const QString key = name + QLatin1Char('|') + QString::number(pointSize) + QLatin1Char('|')
        + QString::number(color.rgba64(), 16) + QLatin1Char('|') + QString::number(devicePixelRatio);
    {
        QMutexLocker lock(&mutex);
        if (const QImage* cached = cache.object(key))
            return *cached;
    }
    QImage out = render(name, pointSize, color, devicePixelRatio);
    QMutexLocker lock(&mutex);
    cache.insert(key, new QImage(out), qMax<qsizetype>(1, out.sizeInBytes()));
    return out;
}

void paint(QPainter& painter, const QRectF& rect, const QString& name, qreal pointSize, const QColor& color)
{
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QImage img = image(name, pointSize, color, dpr);
    const QRectF target(rect.center().x() - pointSize / 2, rect.center().y() - pointSize / 2, pointSize, pointSize);
    painter.drawImage(target, img);
}

} // namespace Symbols
