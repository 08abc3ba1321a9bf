// The desktop integration files: the autostart entry behind launch at login,
// and the link handler's desktop entry and default-application line.
#include "Platform/Desktop/AppIcon.h"
#include "Platform/Desktop/DesktopEntryText.h"
#include "Platform/Desktop/LoginItem.h"
#include "Platform/Desktop/UrlSchemeHandler.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSvgRenderer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <unistd.h>

namespace {

QString readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

void writeFile(const QString& path, const QString& text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text.toUtf8());
}

TEST(DesktopEntryTextTest, ExecArgumentsAreQuotedAndEscaped)
{
    const struct {
        QString path;
        QString expected;
    } cases[] = {
        {"/usr/bin/murmelo", "/usr/bin/murmelo"},
        {"/opt/My Apps/murmelo", "\"/opt/My Apps/murmelo\""},
        {"/tmp/a$b", "\"/tmp/a\\\\$b\""},
        {"/tmp/50%/murmelo", "/tmp/50%%/murmelo"},
        {"/tmp/q\"uote", "\"/tmp/q\\\\\"uote\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DesktopEntryText::quotedExecArgument(c.path), c.expected) << c.path.toStdString();
}

TEST(LoginItemTest, RegisterWritesAnEnabledEntryAndUnregisterRemovesIt)
{
    XdgAutostartLoginItem item(QStringLiteral("/opt/My Apps/murmelo"), QStringLiteral("murmelo-test.desktop"));
    QFile::remove(item.entryPath());
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);

    EXPECT_EQ(item.registerItem(), std::nullopt);
    EXPECT_EQ(item.status(), LoginItemStatus::enabled);
    EXPECT_TRUE(item.entryPath().startsWith(XdgAutostartLoginItem::autostartFolder()));
    const QString text = readFile(item.entryPath());
    // A start at login says so, and stays in the background.
    EXPECT_TRUE(text.contains("Exec=\"/opt/My Apps/murmelo\" --autostart\n")) << text.toStdString();
    EXPECT_TRUE(text.startsWith("[Desktop Entry]\n"));

    // A desktop's own switch turns the entry off without deleting it.
    writeFile(item.entryPath(), text + "Hidden=true\n");
    EXPECT_EQ(item.status(), LoginItemStatus::requiresApproval);

    EXPECT_EQ(item.unregisterItem(), std::nullopt);
    EXPECT_FALSE(QFile::exists(item.entryPath()));
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
    // Removing what is not there is no failure.
    EXPECT_EQ(item.unregisterItem(), std::nullopt);
}

// The desktop's startup settings switch the entry off inside it; that is the
// user's "off", which registering never overrides. Any other entry that does
// not read as this program writes it (a program since moved, an older text)
// is not this program's registration: registering writes it anew. Such an
// entry that starts a program of this program's name is an outdated entry of
// this program, which switching launch at login off removes as well.
TEST(LoginItemTest, AnEntrySwitchedOffOnTheDesktopIsLeftAsTheUserSetItAndAnyOtherIsRewritten)
{
    XdgAutostartLoginItem item(QStringLiteral("/usr/bin/murmelo"), QStringLiteral("murmelo-switch.desktop"));
    const QString entry = item.entryText();
    const QString moved = XdgAutostartLoginItem(QStringLiteral("/home/u/Downloads/murmelo")).entryText();
    const QString movedQuoted = XdgAutostartLoginItem(QStringLiteral("/home/u/My $Apps/murmelo")).entryText();
    const QString another = XdgAutostartLoginItem(QStringLiteral("/usr/bin/another-program")).entryText();
    const struct {
        const char* label;
        QString text;
        LoginItemStatus status;
        bool outdated; // this program's, yet not as it writes it now
    } cases[] = {
        {"our entry", entry, LoginItemStatus::enabled, false},
        {"hidden", entry + "Hidden=true\n", LoginItemStatus::requiresApproval, false},
        {"GNOME's switch", QString(entry).replace("X-GNOME-Autostart-enabled=true", "X-GNOME-Autostart-enabled=false"),
            LoginItemStatus::requiresApproval, false},
        {"spaces around the sign", entry + "Hidden = true\n", LoginItemStatus::requiresApproval, false},
        {"an older text, moved and switched off", QString(moved).replace(" --autostart", "") + "Hidden=true\n",
            LoginItemStatus::requiresApproval, false},
        {"a program since moved", moved, LoginItemStatus::notRegistered, true},
        {"a program since moved to a quoted path", movedQuoted, LoginItemStatus::notRegistered, true},
        {"an older text", QString(entry).replace(" --autostart", ""), LoginItemStatus::notRegistered, true},
        {"an older version's entry",
            "[Desktop Entry]\nType=Application\nName=Murmelo\nExec=murmelo\nX-GNOME-Autostart-enabled=true\n",
            LoginItemStatus::notRegistered, true},
        {"hidden false", entry + "Hidden=false\n", LoginItemStatus::notRegistered, true},
        {"another group's key", entry + "[Desktop Action quit]\nHidden=true\n", LoginItemStatus::notRegistered, true},
        {"a comment", entry + "# Hidden=true\n", LoginItemStatus::notRegistered, true},
        {"another program under this name", another, LoginItemStatus::notRegistered, false},
        {"no program", "[Desktop Entry]\nType=Application\nName=Murmelo\n", LoginItemStatus::notRegistered, false},
    };
    for (const auto& c : cases) {
        writeFile(item.entryPath(), c.text);
        EXPECT_EQ(item.status(), c.status) << c.label;
        EXPECT_EQ(item.holdsOutdatedEntry(), c.outdated) << c.label;
        const std::optional<QString> failure = item.registerItem();
        const bool switchedOff = c.status == LoginItemStatus::requiresApproval;
        EXPECT_EQ(failure.has_value(), switchedOff) << c.label;
        EXPECT_EQ(readFile(item.entryPath()), switchedOff ? c.text : entry) << c.label;
        EXPECT_EQ(item.status(), switchedOff ? c.status : LoginItemStatus::enabled) << c.label;
        EXPECT_FALSE(item.holdsOutdatedEntry()) << c.label;
    }
    QFile::remove(item.entryPath());
    EXPECT_FALSE(item.holdsOutdatedEntry());
}

TEST(LoginItemTest, AFailedWriteIsReportedAndNothingCountsAsEnabled)
{
    const QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    QTemporaryDir blocked;
    ASSERT_TRUE(blocked.isValid());
    // The autostart folder's place is taken by a file: nothing can be written below it.
    writeFile(blocked.filePath("autostart"), "not a folder");
    qputenv("XDG_CONFIG_HOME", blocked.path().toLocal8Bit());
    XdgAutostartLoginItem item(QStringLiteral("/usr/bin/murmelo"));
    const std::optional<QString> failure = item.registerItem();
    qputenv("XDG_CONFIG_HOME", config.toLocal8Bit());
    ASSERT_TRUE(failure.has_value());
    EXPECT_FALSE(failure->isEmpty());
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
}

TEST(UrlSchemeHandlerTest, TheDefaultHandlerIsAddedOnlyWhereNoneIsChosen)
{
    const QString line = "x-scheme-handler/murmelo=murmelo.desktop";
    const struct {
        const char* label;
        QString before;
        QString after;
    } cases[] = {
        {"empty file", "", "[Default Applications]\n" + line + "\n"},
        {"other sections kept", "[Added Associations]\ntext/plain=gedit.desktop\n",
            "[Added Associations]\ntext/plain=gedit.desktop\n\n[Default Applications]\n" + line + "\n"},
        {"inserted into the section", "[Default Applications]\ntext/html=firefox.desktop\n",
            "[Default Applications]\n" + line + "\ntext/html=firefox.desktop\n"},
        {"the user's own choice stays", "[Default Applications]\nx-scheme-handler/murmelo=other.desktop\n",
            "[Default Applications]\nx-scheme-handler/murmelo=other.desktop\n"},
        {"an association elsewhere is no default", "[Added Associations]\nx-scheme-handler/murmelo=other.desktop\n",
            "[Added Associations]\nx-scheme-handler/murmelo=other.desktop\n\n[Default Applications]\n" + line + "\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UrlSchemeHandler::withDefaultHandler(c.before), c.after) << c.label;
}

TEST(UrlSchemeHandlerTest, InstallWritesTheEntryAndTheDefaultOnceAndKeepsOtherLines)
{
    QFile::remove(UrlSchemeHandler::desktopEntryPath());
    writeFile(UrlSchemeHandler::mimeAppsListPath(), "[Default Applications]\ntext/html=firefox.desktop\n");

    EXPECT_EQ(UrlSchemeHandler::install("/usr/bin/murmelo"), std::nullopt);
    const QString entry = readFile(UrlSchemeHandler::desktopEntryPath());
    EXPECT_TRUE(entry.contains("Exec=/usr/bin/murmelo %u\n"));
    EXPECT_TRUE(entry.contains("MimeType=x-scheme-handler/murmelo;\n"));
    const QString list = readFile(UrlSchemeHandler::mimeAppsListPath());
    EXPECT_EQ(list, "[Default Applications]\nx-scheme-handler/murmelo=murmelo.desktop\ntext/html=firefox.desktop\n");

    // A second start changes nothing: the files are not even rewritten.
    const QDateTime written = QFileInfo(UrlSchemeHandler::desktopEntryPath()).lastModified();
    EXPECT_EQ(UrlSchemeHandler::install("/usr/bin/murmelo"), std::nullopt);
    EXPECT_EQ(readFile(UrlSchemeHandler::mimeAppsListPath()), list);
    EXPECT_EQ(QFileInfo(UrlSchemeHandler::desktopEntryPath()).lastModified(), written);
}

// Holds: each desktop entry names the program's own icon, and writing the
// entry writes that icon (the bundled drawing, byte for byte) into the user's
// hicolor theme, where the desktop looks for it. A changed icon file is
// replaced whole (a new file renamed over it, never rewritten in place), an
// unchanged one is left alone, and an icon that cannot be written fails the
// entry too.
TEST(AppIconTest, EachEntryNamesTheIconAndWritesItBesideIt)
{
    const QByteArray bundled = AppIcon::svg();
    ASSERT_FALSE(bundled.isEmpty());
    EXPECT_TRUE(QSvgRenderer(bundled).isValid());
    EXPECT_EQ(AppIcon::installedPath(), qEnvironmentVariable("XDG_DATA_HOME") + "/icons/hicolor/scalable/apps/murmelo.svg");
    EXPECT_FALSE(AppIcon::icon().isNull());
    EXPECT_FALSE(AppIcon::icon().pixmap(48, 48).isNull());

    const struct {
        const char* name;
        std::function<std::optional<QString>()> write;
        std::function<QString()> entryPath;
    } writers[] = {
        {"autostart entry",
            [] { return XdgAutostartLoginItem(QStringLiteral("/usr/bin/murmelo"), "murmelo-icon.desktop").registerItem(); },
            [] { return XdgAutostartLoginItem(QStringLiteral("/usr/bin/murmelo"), "murmelo-icon.desktop").entryPath(); }},
        {"link handler entry", [] { return UrlSchemeHandler::install("/usr/bin/murmelo"); },
            [] { return UrlSchemeHandler::desktopEntryPath(); }},
    };
    for (const auto& w : writers) {
        SCOPED_TRACE(w.name);
        QFile::remove(AppIcon::installedPath());
        QFile::remove(w.entryPath());
        ASSERT_EQ(w.write(), std::nullopt);
        EXPECT_TRUE(readFile(w.entryPath()).contains("\nIcon=murmelo\n")) << readFile(w.entryPath()).toStdString();
        QFile icon(AppIcon::installedPath());
        ASSERT_TRUE(icon.open(QIODevice::ReadOnly));
        EXPECT_EQ(icon.readAll(), bundled);
        icon.close();

        // An older icon is replaced by a new file: a second name for the old
        // one (a reader that has it open) still sees the old drawing whole.
        writeFile(AppIcon::installedPath(), "<svg/>");
        const QString link = AppIcon::installedPath() + ".link";
        QFile::remove(link);
        ASSERT_EQ(::link(QFile::encodeName(AppIcon::installedPath()).constData(), QFile::encodeName(link).constData()), 0);
        ASSERT_EQ(w.write(), std::nullopt);
        EXPECT_EQ(readFile(link), "<svg/>");
        EXPECT_EQ(readFile(AppIcon::installedPath()).toUtf8(), bundled);
        QFile::remove(link);

        // Unchanged, it is not written again.
        const QDateTime written = QFileInfo(AppIcon::installedPath()).lastModified();
        ASSERT_EQ(w.write(), std::nullopt);
        EXPECT_EQ(QFileInfo(AppIcon::installedPath()).lastModified(), written);
    }

    // The icon's folder cannot be made: neither the icon nor the entry is written.
    const QString data = qEnvironmentVariable("XDG_DATA_HOME");
    QTemporaryDir blocked;
    ASSERT_TRUE(blocked.isValid());
    writeFile(blocked.filePath("icons"), "not a folder");
    qputenv("XDG_DATA_HOME", blocked.path().toLocal8Bit());
    const QString entryPath = UrlSchemeHandler::desktopEntryPath();
    const std::optional<QString> failure = UrlSchemeHandler::install("/usr/bin/murmelo");
    qputenv("XDG_DATA_HOME", data.toLocal8Bit());
    EXPECT_TRUE(failure.has_value());
    EXPECT_FALSE(QFile::exists(entryPath));
}

} // namespace
