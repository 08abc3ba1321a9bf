// Entry point of every test executable: a private HOME, XDG and runtime folders, the
// offscreen Qt platform, the test servers' environment when there is one, and
// one QApplication for the whole run.
#include "Core/UserDefaults.h"
#include "UI/DesignSystem/Modifiers/DSApplicationStyle.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace {

void loadTestServersEnvironment()
{
    const char* path = std::getenv("MURMELO_TEST_SERVERS_ENV");
    if (!path)
        return;
    QFile file(QString::fromLocal8Bit(path));
    if (!file.open(QIODevice::ReadOnly))
        return;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        const int eq = line.indexOf('=');
        if (eq > 0)
            qputenv(line.left(eq).constData(), line.mid(eq + 1));
    }
}

// Every test starts from settings of its own, in memory: what one test stored
// (a switch turned off, a language chosen) never reaches the next one.
// Fixtures may install their own store on top of it.
class FreshSettingsPerTest : public testing::EmptyTestEventListener {
public:
    void OnTestStart(const testing::TestInfo&) override
    {
        m_defaults = std::make_unique<UserDefaults>(QString());
        UserDefaults::setStandard(m_defaults.get());
    }
    void OnTestEnd(const testing::TestInfo&) override
    {
        UserDefaults::setStandard(nullptr);
        m_defaults.reset();
    }

private:
    std::unique_ptr<UserDefaults> m_defaults;
};

} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    loadTestServersEnvironment();
    // Tests without the test servers never reach the desktop they were started
    // from (its key grabs, its sound server): they behave as on a machine
    // without one, as in CI.
    if (!std::getenv("MURMELO_TEST_SERVERS_ENV")) {
        qunsetenv("DISPLAY");
        qunsetenv("WAYLAND_DISPLAY");
    }

    QTemporaryDir home;
    if (!home.isValid())
        return 2;
    const QString root = home.path();
    for (const char* sub : {"config", "data", "state", "cache"})
        QDir(root).mkpath(QString::fromLatin1(sub));
    qputenv("HOME", root.toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (root + "/config").toLocal8Bit());
    qputenv("XDG_DATA_HOME", (root + "/data").toLocal8Bit());
    qputenv("XDG_STATE_HOME", (root + "/state").toLocal8Bit());
    qputenv("XDG_CACHE_HOME", (root + "/cache").toLocal8Bit());
    // A runtime folder of this run alone: the single-instance socket of a
    // program a test starts never meets another test run's.
    const QString runtime = root + "/runtime";
    QDir(root).mkpath(QStringLiteral("runtime"));
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit());
    // No session bus but one a test gives: without an address D-Bus would
    // start one for the display on its own (autolaunch), which outlives the
    // run; this address names a socket that never exists. Tests that need a
    // bus start one of their own (support/TestSessionBus.h). The desktop's
    // accessibility bus is never reached either.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime + "/no-session-bus").toLocal8Bit());
    qunsetenv("AT_SPI_BUS_ADDRESS");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Murmelo"));
    QApplication::setApplicationName(QStringLiteral("Murmelo"));
    // Windows under test draw what Qt draws itself as the application does.
    DSApplicationStyle::install();
    testing::UnitTest::GetInstance()->listeners().Append(new FreshSettingsPerTest);
    return RUN_ALL_TESTS();
}
