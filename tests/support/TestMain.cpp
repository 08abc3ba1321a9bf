// Entry point of every test executable: a private HOME and XDG folders, the
// offscreen Qt platform, the test servers' environment when there is one, and
// one QApplication for the whole run.
#include "Localization/LocalizationManager.h"
#include "UI/DesignSystem/Modifiers/DSApplicationStyle.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdlib>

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

} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    loadTestServersEnvironment();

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
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Murmelo"));
    QApplication::setApplicationName(QStringLiteral("Murmelo"));
    // Windows under test draw what Qt draws itself as the application does.
    DSApplicationStyle::install();
    // The localisation manager keeps the store it is first made with: made
    // here, that is the process's own, not one a test installs and destroys.
    LocalizationManager::shared();
    return RUN_ALL_TESTS();
}
