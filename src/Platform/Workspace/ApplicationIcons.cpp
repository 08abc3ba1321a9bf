/*
 * Resolves an application name to an icon by searching an in-memory list of the installed .desktop
 * files. The list is one object for the whole process, filled by the first lookup and by the first
 * one after a reload; other lookups only walk it. Filling scans the folders in order of precedence
 * and keeps one entry per desktop file id, and only if it names an icon. A lookup compares the
 * name against the entries in three passes, strongest match first, and turns the winning entry
 * into an icon at that moment.
 */
#include "Platform/Workspace/ApplicationIcons.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStandardPaths>
#include <QTextStream>

#include <mutex>

namespace {

struct Entry {
    QString name;
    QString wmClass;
    QString fileId;
    QString icon;
};

struct Index {
    std::vector<Entry> entries;
    bool loaded = false;
};

Index& index()
{
    static Index instance;
    return instance;
}

Entry parse(const QString& path, const QString& fileId)
{
    Entry entry;
    entry.fileId = fileId;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return entry;
    QTextStream in(&file);
    bool inMain = false;
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            // Only the main group counts. Action groups further down have their own Name and Icon
            // keys, which would otherwise overwrite the application's.
            inMain = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inMain)
            continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // Drops lines without "=" and lines with nothing before it. Translated keys such as
        // "Name[de]" pass, but match none of the keys below.
        if (eq <= 0)
            continue;
        const QString key = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1).trimmed();
        if (key == QLatin1String("Name"))
            entry.name = value;
        else if (key == QLatin1String("StartupWMClass"))
            entry.wmClass = value;
        else if (key == QLatin1String("Icon"))
            entry.icon = value;
    }
    return entry;
}

void load()
{
    Index& idx = index();
    idx.entries.clear();
    QSet<QString> seen;
    for (const QString& folder : ApplicationIcons::entryFolders()) {
        QDirIterator it(folder, {QStringLiteral("*.desktop")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            // The desktop file id: the path below the folder with "/" as "-", without ".desktop".
            QString id = QDir(folder).relativeFilePath(path);
            // Eight characters are ".desktop": "kde/viewer.desktop" becomes "kde/viewer", then
            // "kde-viewer".
            id.chop(8);
            id.replace(QLatin1Char('/'), QLatin1Char('-'));
            if (seen.contains(id))
                continue; // earlier folders take precedence
            // Marked before parsing, so an entry without an icon in an earlier folder still hides
            // the same id in later ones.
            seen.insert(id);
            Entry entry = parse(path, id);
            if (!entry.icon.isEmpty())
                idx.entries.push_back(std::move(entry));
        }
    }
    idx.loaded = true;
}

QIcon iconOf(const Entry& entry)
{
    // An absolute Icon value comes from the installed entry itself, not from the name.
    if (QFileInfo(entry.icon).isAbsolute())
        return QFileInfo::exists(entry.icon) ? QIcon(entry.icon) : QIcon();
    return QIcon::fromTheme(entry.icon);
}

} // namespace

QStringList ApplicationIcons::entryFolders()
{
    QStringList folders;
    for (const QString& base : QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation))
        folders << QDir(base).filePath(QStringLiteral("applications"));
    return folders;
}

void ApplicationIcons::reload()
{
    // Only marks the list as stale; the next lookup clears and refills it.
    index().loaded = false;
}

QIcon ApplicationIcons::icon(const QString& applicationName)
{
    const QString name = applicationName.trimmed();
    if (name.isEmpty())
        return {};
    if (!index().loaded)
        load();
    const auto& entries = index().entries;
    // The window class first (what the recording side saw), then the file id (also
    // its last reverse-DNS part), then the display name.
    for (const Entry& e : entries) {
        if (!e.wmClass.isEmpty() && e.wmClass.compare(name, Qt::CaseInsensitive) == 0)
            return iconOf(e);
    }
    // A pass of its own, so a file id match early in the list cannot beat a window class match
    // further down.
    for (const Entry& e : entries) {
        // With the id "org.example.Viewer" both the full id and "viewer" match. An id without dots
        // is its own last part.
        if (e.fileId.compare(name, Qt::CaseInsensitive) == 0
            || e.fileId.section(QLatin1Char('.'), -1).compare(name, Qt::CaseInsensitive) == 0)
            return iconOf(e);
    }
    // Display names must match exactly, case included, unlike the two passes above.
    for (const Entry& e : entries) {
        if (e.name == name)
            return iconOf(e);
    }
    return {};
}
