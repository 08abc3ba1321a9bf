// The desktop integration files: the autostart entry behind launch at login,
// and the link handler's desktop entry and default-application line.
#include "Platform/Desktop/DesktopEntryText.h"
#include "Platform/Desktop/LoginItem.h"
#include "Platform/Desktop/UrlSchemeHandler.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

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

} // namespace
