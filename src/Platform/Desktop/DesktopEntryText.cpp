/*
 * Quotes program paths for Exec lines and puts text on disk only when it differs from what is
 * there. writeEntry installs the icon, then calls the text overload of writeIfChanged, which
 * encodes to UTF-8 and passes the bytes to the overload that compares and saves. That one
 * describes a failure only when the caller passed an error string.
 */
#include "Platform/Desktop/DesktopEntryText.h"

#include "Platform/Desktop/AppIcon.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace DesktopEntryText {

QString quotedExecArgument(const QString& path)
{
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    QString escaped;
    bool needsQuotes = false;
    for (const QChar c : path) {
        if (reserved.contains(c))
            needsQuotes = true;
        // For /opt/a$b this step gives /opt/a\$b and the doubling below gives /opt/a\\$b, in
        // quotes because $ is reserved. A backslash in the path ends up as four.
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            escaped += QLatin1Char('\\');
        escaped += c;
        if (c == QLatin1Char('%'))
            escaped += QLatin1Char('%');
    }
    // Inside a key value a backslash is itself escaped once more.
    escaped.replace(QStringLiteral("\\"), QStringLiteral("\\\\"));
    return needsQuotes ? QLatin1Char('"') + escaped + QLatin1Char('"') : escaped;
}

bool writeIfChanged(const QString& path, const QString& text, QString* error)
{
    return writeIfChanged(path, text.toUtf8(), error);
}

bool writeIfChanged(const QString& path, const QByteArray& bytes, QString* error)
{
    QFile existing(path);
    if (existing.open(QIODevice::ReadOnly) && existing.readAll() == bytes)
        return true;
    existing.close();

    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        if (error)
            *error = QStringLiteral("Could not create the folder of ") + QFileInfo(path).fileName();
        return false;
    }
    // QSaveFile does not create folders, hence the step above. It replaces the target only on
    // commit(), so a failed write leaves the old file as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    QFile::setPermissions(
        path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther);
    return true;
}

bool writeEntry(const QString& path, const QString& text, QString* error)
{
    return AppIcon::install(error) && writeIfChanged(path, text, error);
}

} // namespace DesktopEntryText
