/*
 * Finds the SVG for a symbol name and draws it as a one-colour image. sourcePath() is the base of
 * everything here: it takes names the table lists, prefers the bundled drawing and falls back to
 * the Adwaita file. paint() asks image() for the tinted picture at the device's pixel ratio;
 * image() answers from a cache shared by all callers and calls render() on a miss. icon() goes
 * straight from the path to a QIcon, without tint or this cache.
 */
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

// Registers the bundled drawings once, on first need. The initialiser of a static local runs a
// single time, and a thread that arrives meanwhile waits for it to end.
void initResources()
{
    static const bool done = [] {
        initSymbolResources();
        return true;
    }();
    Q_UNUSED(done);
}

// Symbol name → the Adwaita icon (folder/name without "-symbolic.svg") that
// stands in when our own drawing is missing, or ":own" for none.
const QHash<QString, QString>& table()
{
    static const QHash<QString, QString> map = {
        {"app.dashed", ":own"},
        {"app.badge", ":own"},
        {"arrow.clockwise", "actions/view-refresh"},
        {"arrow.down.circle", ":own"},
        {"arrow.down.circle.fill", ":own"},
        {"arrow.down.doc", "places/folder-download"},
        {"arrow.down.right", ":own"},
        {"arrow.down.right.and.arrow.up.left", "actions/view-restore"},
        {"arrow.triangle.2.circlepath", "emblems/emblem-synchronizing"},
        {"arrow.triangle.2.circlepath.circle.fill", "emblems/emblem-synchronizing"},
        {"arrow.turn.down.right", ":own"},
        {"arrow.up.right", ":own"},
        {"arrow.up.right.square", ":own"},
        {"book", "legacy/accessories-dictionary"},
        {"building.2", ":own"},
        {"calendar", "mimetypes/x-office-calendar"},
        {"character.bubble", ":own"},
        {"chart.bar", ":own"},
        {"chart.bar.fill", ":own"},
        {"chart.bar.xaxis", ":own"},
        {"checklist", ":own"},
        {"checkmark", "actions/object-select"},
        {"checkmark.circle.fill", ":own"},
        {"checkmark.icloud", ":own"},
        {"checkmark.seal.fill", "emblems/emblem-default"},
        {"checkmark.shield", ":own"},
        {"chevron.down", "actions/go-down"},
        {"chevron.left", "actions/go-previous"},
        {"chevron.right", "actions/go-next"},
        {"chevron.up.chevron.down", ":own"},
        {"circle.circle", "ui/radio-checked"},
        {"circle.lefthalf.filled", ":own"},
        {"clock", "actions/document-open-recent"},
        {"clock.arrow.circlepath", "actions/document-open-recent"},
        {"command", ":own"},
        {"divide.circle", ":own"},
        {"doc.on.doc", "actions/edit-copy"},
        {"doc.plaintext", "mimetypes/text-x-generic"},
        {"doc.text", "mimetypes/x-office-document"},
        {"envelope", "status/mail-unread"},
        {"envelope.badge", ":own"},
        {"exclamationmark.circle", "emblems/emblem-important"},
        {"exclamationmark.icloud", ":own"},
        {"exclamationmark.shield.fill", ":own"},
        {"exclamationmark.triangle", "status/dialog-warning"},
        {"exclamationmark.triangle.fill", "status/dialog-warning"},
        {"face.smiling", "emotes/face-smile"},
        {"gear.badge.checkmark", ":own"},
        {"gearshape", "emblems/emblem-system"},
        {"globe", ":own"},
        {"hand.raised.fill", ":own"},
        {"icloud", ":own"},
        {"icloud.slash", ":own"},
        {"info.circle", ":own"},
        {"info.circle.fill", ":own"},
        {"internaldrive", "devices/drive-harddisk"},
        {"key", "status/dialog-password"},
        {"keyboard", "devices/input-keyboard"},
        {"key.fill", "status/dialog-password"},
        {"laptopcomputer", ":own"},
        {"link", ":own"},
        {"list.bullet", "actions/view-list-bullet"},
        {"lock.icloud", ":own"},
        {"lock.open", "status/changes-allow"},
        {"lock.shield", ":own"},
        {"lock.shield.fill", ":own"},
        {"macbook", ":own"},
        {"magnifyingglass", "actions/system-search"},
        {"mic", "devices/audio-input-microphone"},
        {"menubar.rectangle", "ui/focus-legacy-systray"},
        {"mic.badge.plus", ":own"},
        {"mic.badge.xmark", "status/microphone-disabled"},
        {"mic.circle", ":own"},
        {"mic.circle.fill", ":own"},
        {"mic.fill", "devices/audio-input-microphone"},
        {"moon", "status/weather-clear-night"},
        {"note.text", "mimetypes/text-x-generic"},
        {"paintbrush", "categories/applications-graphics"},
        {"paintpalette", "categories/applications-graphics"},
        {"pause.fill", "actions/media-playback-pause"},
        {"pencil", "actions/document-edit"},
        {"person", "status/avatar-default"},
        {"person.2", "legacy/system-users"},
        {"person.2.fill", "legacy/system-users"},
        {"person.2.wave.2", ":own"},
        {"person.crop.circle.badge.minus", ":own"},
        {"person.fill", "status/avatar-default"},
        {"person.fill.questionmark", ":own"},
        {"play.circle", ":own"},
        {"play.fill", "actions/media-playback-start"},
        {"plus", "actions/list-add"},
        {"plus.circle.fill", ":own"},
        {"questionmark.circle", ":own"},
        {"rectangle.topthird.inset.filled", "ui/focus-top-bar"},
        {"server.rack", "places/network-server"},
        {"rectangle.portrait.and.arrow.right", "actions/system-log-out"},
        {"sidebar.left", "actions/sidebar-show"},
        {"slash.circle", "actions/action-unavailable"},
        {"sparkles", ":own"},
        {"speaker.slash.fill", "status/audio-volume-muted"},
        {"speaker.wave.1.fill", "status/audio-volume-low"},
        {"speaker.wave.2", "status/audio-volume-medium"},
        {"speaker.wave.2.fill", "status/audio-volume-medium"},
        {"speaker.wave.3.fill", "status/audio-volume-high"},
        {"square", ":own"},
        {"square.and.arrow.up", "actions/send-to"},
        {"square.stack.3d.up", "actions/view-paged"},
        {"star", ":own"},
        {"star.fill", "status/starred"},
        {"stop.fill", ":own"},
        {"sun.max", "status/weather-clear"},
        {"tag", ":own"},
        {"tag.fill", ":own"},
        {"tag.slash", ":own"},
        {"text.bubble", ":own"},
        {"text.justify.leading", "actions/format-justify-left"},
        {"text.word.spacing", "actions/format-justify-fill"},
        {"textformat.abc", "actions/tools-check-spelling"},
        {"trash", "places/user-trash"},
        {"tray", ":own"},
        {"video.fill", "devices/camera-video"},
        {"wand.and.stars", ":own"},
        {"waveform", ":own"},
        {"waveform.slash", ":own"},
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
    // A hash returns its keys in no fixed order; sorting makes the list the same on each run.
    names.sort();
    return names;
}

QString sourcePath(const QString& name)
{
    const auto it = table().constFind(name);
    if (it == table().constEnd())
        return {};
    // Our own drawing first: the symbol is there whatever icon theme is
    // installed, or none.
    initResources();
    // "xmark" becomes ":/symbols/xmark.svg". The check that follows works only once the resources
    // are registered, hence the call before it.
    const QString own = QStringLiteral(":/symbols/") + name + QStringLiteral(".svg");
    if (QFile::exists(own))
        return own;
    // Reached only when the drawing is absent: the marker is not a path and must not be joined to
    // the theme folder.
    if (*it == QLatin1String(":own"))
        return {};
    // For "xmark" the entry "ui/window-close" gives
    // "/usr/share/icons/Adwaita/scalable/ui/window-close-symbolic.svg". The theme may not be
    // installed, so the file is checked as well.
    const QString themed = adwaitaFolder() + QLatin1Char('/') + *it + QStringLiteral("-symbolic.svg");
    return QFile::exists(themed) ? themed : QString();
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

// Draws the symbol without the cache. A name that does not resolve, or an SVG that cannot be read,
// gives a fully transparent image and not a null one, so callers can paint the result without a
// check.
QImage render(const QString& name, qreal pointSize, const QColor& color, qreal devicePixelRatio)
{
    const QString path = sourcePath(name);
    // The side in device pixels, rounded up so that the image is not smaller than the area it
    // covers: 13 points at a ratio of 1.25 are 16.25, so 17 pixels. At least one pixel, because an
    // image of size zero is null and cannot be painted on.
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
    // The drawing is stretched to fill the whole square, as the renderer does not keep the aspect
    // ratio by default; a drawing that is not square would be distorted.
    renderer.render(&p, QRectF(0, 0, side, side));
    // Keep the shape's coverage, take the colour from the tint.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    // The tint's own alpha multiplies the coverage: a pixel half covered by the shape, under a
    // tint of alpha 0.5, ends at 0.25. The colours inside the SVG are lost.
    p.fillRect(out.rect(), color);
    p.end();
    // Set only after painting. Until here the painter works in plain pixels from 0 to side; with
    // the ratio set earlier it would scale those coordinates again and push the drawing out of the
    // image. From now on 32 pixels at a ratio of 2 count as 16 points.
    out.setDevicePixelRatio(devicePixelRatio);
    return out;
}

} // namespace

QImage image(const QString& name, qreal pointSize, const QColor& color, qreal devicePixelRatio)
{
    // Views draw the same few symbols on every paint: reading and rendering the SVG
    // each time costs more than the rest of a list row's painting.
    static QMutex mutex;
    // The cost of an entry is its size in bytes. A 16-point symbol at a ratio of 2 has 32 × 32
    // pixels of 4 bytes, so 4096 bytes, and 2048 of these fill the cache before the least recently
    // used ones are dropped.
    static QCache<QString, QImage> cache(8 * 1024 * 1024); // bytes
    // Holds each input of render(), since an input left out would let one request get another's
    // picture. The colour goes in with its alpha and 16 bits per channel, and the separators keep
    // neighbouring numbers from running together.
    const QString key = name + QLatin1Char('|') + QString::number(pointSize) + QLatin1Char('|')
        + QString::number(color.rgba64(), 16) + QLatin1Char('|') + QString::number(devicePixelRatio);
    {
        // The lock also covers copying the image out: the pointer belongs to the cache, and an
        // insert from another thread could delete what it points to. The copy shares its pixels,
        // so it is cheap.
        QMutexLocker lock(&mutex);
        if (const QImage* cached = cache.object(key))
            return *cached;
    }
    // Rendered without the lock, so a slow drawing does not hold up threads asking for other
    // symbols. Two threads may render the same key at once; the later insert then replaces an
    // equal image. Transparent results for missing symbols are cached like the others.
    QImage out = render(name, pointSize, color, devicePixelRatio);
    QMutexLocker lock(&mutex);
    // The cache takes ownership of the new image and deletes it at once if it costs more than the
    // whole limit, which is why the local copy is returned. The minimum cost of 1 keeps an image
    // without bytes from being stored for free.
    cache.insert(key, new QImage(out), qMax<qsizetype>(1, out.sizeInBytes()));
    return out;
}

void paint(QPainter& painter, const QRectF& rect, const QString& name, qreal pointSize, const QColor& color)
{
    // An inactive painter has no device; the ratio is then taken as 1.
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QImage img = image(name, pointSize, color, dpr);
    // Only the centre of rect matters; its size neither scales nor clips the symbol. In a 40 × 20
    // rect at the origin, 16 points land at (12, 2). Drawing into a target of exact point size
    // also evens out the rounding in render(): the 17 pixels of the 13-point case are fitted into
    // 16.25.
    const QRectF target(rect.center().x() - pointSize / 2, rect.center().y() - pointSize / 2, pointSize, pointSize);
    painter.drawImage(target, img);
}

} // namespace Symbols
