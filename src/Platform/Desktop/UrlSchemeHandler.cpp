/*
 * Registers a program as the user's handler for a URL scheme. install() writes a desktop entry
 * that declares the MIME type, then reads mimeapps.list, lets withDefaultHandler() add a default
 * if none is chosen, and writes the result back. The text functions touch no files.
 */
#include "Platform/Desktop/UrlSchemeHandler.h"

#include "Platform/Desktop/AppIcon.h"
#include "Platform/Desktop/DesktopEntryText.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace UrlSchemeHandler {

QString desktopEntryPath()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/applications"))
        .filePath(desktopFileName);
}

QString mimeAppsListPath()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
        .filePath(QStringLiteral("mimeapps.list"));
}

// An install writes the same entry for the installed program (cmake/InstallDesktopEntry.cmake).
QString desktopEntryText(const QString& executable)
{
    // The arguments are numbered, not taken in order of appearance, and %u stays because only %
    // with a digit is a place marker. One arg() call fills all three at once, so a path holding
    // "%2" is not substituted again.
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Murmelo\n"
                          "Comment=Dictation and meeting transcription\n"
                          "Exec=%1 %u\n"
                          "Icon=%3\n"
                          "Terminal=false\n"
                          "Categories=Utility;\n"
                          "MimeType=%2;\n")
        .arg(DesktopEntryText::quotedExecArgument(executable), mimeType, AppIcon::name);
}

QString withDefaultHandler(const QString& mimeAppsList)
{
    static const QString header = QStringLiteral("[Default Applications]");
    QStringList lines = mimeAppsList.split(QLatin1Char('\n'));
    // Splitting "a\n" gives "a" and an empty piece; dropping it keeps the final join from adding a
    // blank line. Empty input becomes an empty list.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    qsizetype sectionStart = -1;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString line = lines[i].trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            // Any other header resets this to -1, so the same MIME type under another section does
            // not count as a chosen default.
            sectionStart = line == header ? i : -1;
            continue;
        }
        if (sectionStart >= 0 && line.section(QLatin1Char('='), 0, 0).trimmed() == mimeType)
            return mimeAppsList; // a default is chosen already
    }
    const QString entry = mimeType + QLatin1Char('=') + desktopFileName;
    const qsizetype headerAt = lines.indexOf(header);
    if (headerAt >= 0) {
        lines.insert(headerAt + 1, entry);
    } else {
        if (!lines.isEmpty())
            lines << QString();
        lines << header << entry;
    }
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

std::optional<QString> install(const QString& executable)
{
    QString error;
    // The entry goes first, so the list is not made to name an entry that could not be written.
    if (!DesktopEntryText::writeEntry(desktopEntryPath(), desktopEntryText(executable), &error))
        return error;
    QString current;
    QFile list(mimeAppsListPath());
    if (list.exists()) {
        // A missing list counts as empty, but one that cannot be read stops here, as going on
        // would replace its contents with this entry alone.
        if (!list.open(QIODevice::ReadOnly))
            return list.errorString();
        current = QString::fromUtf8(list.readAll());
        list.close();
    }
    if (!DesktopEntryText::writeIfChanged(mimeAppsListPath(), withDefaultHandler(current), &error))
        return error;
    return std::nullopt;
}

} // namespace UrlSchemeHandler
