#include "Platform/Desktop/LoginItem.h"

#include "Platform/Desktop/AppIcon.h"
#include "Platform/Desktop/DesktopEntryText.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

XdgAutostartLoginItem::XdgAutostartLoginItem(QString executable, QString fileName)
    : m_executable(std::move(executable))
    , m_fileName(std::move(fileName))
{
    if (m_executable.isEmpty())
        m_executable = QCoreApplication::applicationFilePath();
}

QString XdgAutostartLoginItem::autostartFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart");
}

QString XdgAutostartLoginItem::entryPath() const
{
    return QDir(autostartFolder()).filePath(m_fileName);
}

QString XdgAutostartLoginItem::entryText() const
{
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Murmelo\n"
                          "Comment=Dictation and meeting transcription\n"
                          "Exec=%1 %2\n"
                          "Icon=%3\n"
                          "Terminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n")
        .arg(DesktopEntryText::quotedExecArgument(m_executable), loginStartArgument, AppIcon::name);
}

namespace {

// Whether the entry's own group turns it off: desktops switch an autostart
// entry off by writing Hidden=true or X-GNOME-Autostart-enabled=false into
// it rather than deleting it.
bool switchedOffInEntry(QFile& file)
{
    bool inEntryGroup = false;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        if (line.startsWith('[')) {
            inEntryGroup = line == "[Desktop Entry]";
            continue;
        }
        const qsizetype equals = line.indexOf('=');
        if (!inEntryGroup || equals < 0)
            continue;
        const QByteArray key = line.left(equals).trimmed();
        const QByteArray value = line.mid(equals + 1).trimmed();
        if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false"))
            return true;
    }
    return false;
}

// The program an entry's Exec line starts: its first argument, with the key
// value's escapes and the argument's quoting undone. Empty when the entry's
// own group has no Exec line.
QString execProgram(QFile& file)
{
    bool inEntryGroup = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            inEntryGroup = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (!inEntryGroup || equals < 0 || line.left(equals).trimmed() != QLatin1String("Exec"))
            continue;
        // The value's own escapes first (a backslash is written twice inside a key value).
        QString value;
        const QString raw = line.mid(equals + 1).trimmed();
        for (qsizetype i = 0; i < raw.size(); ++i) {
            if (raw[i] == QLatin1Char('\\') && i + 1 < raw.size()) {
                const QChar next = raw[++i];
                value += next == QLatin1Char('s') ? QLatin1Char(' ')
                    : next == QLatin1Char('t')    ? QLatin1Char('\t')
                    : next == QLatin1Char('n')    ? QLatin1Char('\n')
                                                  : next;
                continue;
            }
            value += raw[i];
        }
        // Then the first argument: quoted (with \", \`, \$ and \\ escaped inside) or up to a blank.
        QString program;
        if (value.startsWith(QLatin1Char('"'))) {
            for (qsizetype i = 1; i < value.size() && value[i] != QLatin1Char('"'); ++i) {
                if (value[i] == QLatin1Char('\\') && i + 1 < value.size())
                    ++i;
                program += value[i];
            }
        } else {
            program = value.section(QRegularExpression(QStringLiteral("\\s")), 0, 0);
        }
        return program.replace(QStringLiteral("%%"), QStringLiteral("%"));
    }
    return QString();
}

} // namespace

LoginItemStatus XdgAutostartLoginItem::status() const
{
    QFile file(entryPath());
    if (!file.open(QIODevice::ReadOnly))
        return LoginItemStatus::notRegistered;
    // The user's "off" in the desktop's own startup settings: only the user
    // turns it on again there.
    if (switchedOffInEntry(file))
        return LoginItemStatus::requiresApproval;
    // An entry of another text (a program since moved, an older version's
    // entry) may start nothing: it is this program's registration only as
    // this program writes it, so registering writes it anew.
    file.seek(0);
    return file.readAll() == entryText().toUtf8() ? LoginItemStatus::enabled : LoginItemStatus::notRegistered;
}

bool XdgAutostartLoginItem::holdsOutdatedEntry() const
{
    QFile file(entryPath());
    if (!file.open(QIODevice::ReadOnly) || switchedOffInEntry(file))
        return false;
    file.seek(0);
    if (file.readAll() == entryText().toUtf8())
        return false;
    // This program's entry under its own file name, written by another
    // version or from another place: it starts a program of this name.
    file.seek(0);
    const QString program = execProgram(file);
    return !program.isEmpty() && QFileInfo(program).fileName() == QFileInfo(m_executable).fileName();
}

std::optional<QString> XdgAutostartLoginItem::registerItem()
{
    if (status() == LoginItemStatus::requiresApproval)
        return QStringLiteral("The autostart entry is switched off in the desktop's startup settings; it is left as the user set it");
    QString error;
    if (!DesktopEntryText::writeEntry(entryPath(), entryText(), &error))
        return error.isEmpty() ? QStringLiteral("The autostart entry could not be written") : error;
    return std::nullopt;
}

std::optional<QString> XdgAutostartLoginItem::unregisterItem()
{
    QFile file(entryPath());
    if (file.exists() && !file.remove())
        return file.errorString();
    return std::nullopt;
}
