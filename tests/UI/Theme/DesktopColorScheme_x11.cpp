// "Follow the system" on an X11 desktop, by the road a desktop's colour scheme
// takes into Qt: the desktop announces the change on the session bus
// (org.freedesktop.portal.Settings SettingChanged), Qt's KDE platform theme
// reads its palette again and reports a theme change, and every window of the
// running program turns dark. The program runs as a child process: the
// platform theme is chosen when the application starts.
#include "Platform/Appearance/Appearance.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/Panels/AppColorSchemeMode.h"
#include "support/AudioTestSupport.h"
#include "support/TestSessionBus.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

namespace {

const char* const kChildVariable = "MURMELO_DESKTOP_SCHEME_CHILD";

QRgb shownColor(QWidget& window)
{
    QCoreApplication::processEvents();
    const QImage image = window.screen()->grabWindow(window.winId()).toImage();
    return image.pixel(image.rect().center());
}

// The desktop's colour settings, as the KDE desktop writes them.
void writeKdeGlobals(bool dark)
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    QDir().mkpath(folder);
    QFile file(folder + QStringLiteral("/kdeglobals"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    const QByteArray window = dark ? "32,35,38" : "239,240,241";
    const QByteArray text = dark ? "252,252,252" : "35,38,41";
    const QByteArray button = dark ? "49,54,59" : "252,252,252";
    file.write("[General]\nColorScheme=" + QByteArray(dark ? "BreezeDark" : "BreezeLight") + "\n\n");
    file.write("[Colors:Button]\nBackgroundNormal=" + button + "\nForegroundNormal=" + text + "\n\n");
    file.write("[Colors:Window]\nBackgroundNormal=" + window + "\nForegroundNormal=" + text + "\n\n");
    file.write("[Colors:View]\nBackgroundNormal=" + window + "\nForegroundNormal=" + text + "\n");
}

void announceSchemeChange(const QString& scheme)
{
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("SettingChanged"));
    signal << QStringLiteral("org.kde.kdeglobals.General") << QStringLiteral("ColorScheme")
           << QVariant::fromValue(QDBusVariant(scheme));
    ASSERT_TRUE(QDBusConnection::sessionBus().send(signal));
}

} // namespace

// The program under test: started by the test below, skipped otherwise.
TEST(DesktopColorSchemeChild, EveryWindowFollowsTheDesktopsScheme)
{
    if (qEnvironmentVariableIsEmpty(kChildVariable))
        GTEST_SKIP() << "runs as the child of DesktopColorSchemeX11Test";
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected());
    AppColorSchemeModes::apply(AppColorSchemeMode::system);
    ASSERT_FALSE(Appearance::isDark(Appearance::shared().current()));

    QWidget first;
    QWidget second;
    for (QWidget* window : {&first, &second}) {
        window->setAutoFillBackground(true); // drawn by Qt from the application palette
        window->resize(120, 80);
        window->show();
    }
    ASSERT_TRUE(AudioTestSupport::waitUntil(
        [&] { return first.windowHandle()->isExposed() && second.windowHandle()->isExposed(); }, 10000));
    EXPECT_EQ(shownColor(first), DSColor::canvas().resolve(AppearanceName::aqua).rgb());

    writeKdeGlobals(true);
    announceSchemeChange(QStringLiteral("BreezeDark"));
    ASSERT_TRUE(AudioTestSupport::waitUntil([] { return Appearance::isDark(Appearance::shared().current()); }, 10000))
        << "the desktop's dark scheme never reached the program";
    const QRgb darkCanvas = DSColor::canvas().resolve(AppearanceName::darkAqua).rgb();
    EXPECT_TRUE(AudioTestSupport::waitUntil(
        [&] { return shownColor(first) == darkCanvas && shownColor(second) == darkCanvas; }, 10000));

    writeKdeGlobals(false);
    announceSchemeChange(QStringLiteral("BreezeLight"));
    ASSERT_TRUE(AudioTestSupport::waitUntil([] { return !Appearance::isDark(Appearance::shared().current()); }, 10000));
    const QRgb lightCanvas = DSColor::canvas().resolve(AppearanceName::aqua).rgb();
    EXPECT_TRUE(AudioTestSupport::waitUntil(
        [&] { return shownColor(first) == lightCanvas && shownColor(second) == lightCanvas; }, 10000));
    first.close();
    second.close();
}

TEST(DesktopColorSchemeX11Test, AProgramFollowingTheSystemFollowsTheDesktopsSchemeChange)
{
    if (!qEnvironmentVariableIsEmpty(kChildVariable))
        GTEST_SKIP();
    // A session bus of its own, ended with everything started on it.
    TestSessionBus sessionBus;
    ASSERT_TRUE(sessionBus.start()) << sessionBus.errorString().toStdString();
    QProcess child;
    QProcessEnvironment environment = sessionBus.environment();
    environment.insert(QString::fromLatin1(kChildVariable), QStringLiteral("1"));
    environment.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("KDE"));
    environment.insert(QStringLiteral("KDE_SESSION_VERSION"), QStringLiteral("5"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.remove(QStringLiteral("QT_QPA_PLATFORMTHEME"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=DesktopColorSchemeChild.*")});
    ASSERT_TRUE(child.waitForFinished(60000));
    const std::string output = child.readAll().toStdString();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output;
    EXPECT_EQ(child.exitCode(), 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}
