#include "Platform/Desktop/LoginItem.h"

#include "Platform/Desktop/DesktopEntryText.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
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
                          "Exec=%1\n"
                          "Icon=audio-input-microphone\n"
                          "Terminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n")
        .arg(DesktopEntryText::quotedExecArgument(m_executable));
}

LoginItemStatus XdgAutostartLoginItem::status() const
{
    QFile file(entryPath());
    if (!file.open(QIODevice::ReadOnly))
        return LoginItemStatus::notRegistered;
    // Desktops turn an entry off by hiding it rather than deleting it.
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false")
            return LoginItemStatus::notRegistered;
    }
    return LoginItemStatus::enabled;
}

std::optional<QString> XdgAutostartLoginItem::registerItem()
{
    QString error;
    if (!DesktopEntryText::writeIfChanged(entryPath(), entryText(), &error))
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
