// Every interface-text key the code looks up must be in the string table, in
// every interface language: a missing key shows its raw name to the user.
#include "Localization/LocalizationManager.h"
#include "Localization/LocalizationStrings.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

// The source tree this test binary was built from: the build folder's
// CMakeCache.txt names it. Found at run time rather than compiled in, so the
// objects do not depend on where the checkout lives and the compiler cache
// serves a second clone too.
QString sourceDirectory()
{
    for (QDir dir(QCoreApplication::applicationDirPath());; ) {
        QFile cache(dir.filePath(QStringLiteral("CMakeCache.txt")));
        if (cache.open(QIODevice::ReadOnly)) {
            static const QByteArray key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
            while (!cache.atEnd()) {
                const QByteArray line = cache.readLine().trimmed();
                if (line.startsWith(key))
                    return QString::fromLocal8Bit(line.mid(key.size()));
            }
        }
        if (!dir.cdUp())
            return {};
    }
}

} // namespace

TEST(StringTableCoverageTest, EveryKeyTheCodeLooksUpHasAllInterfaceLanguages)
{
    const QString source = sourceDirectory();
    ASSERT_TRUE(QFileInfo::exists(source + QStringLiteral("/src"))) << "no source tree found from the build folder";

    const auto& table = LocalizationStrings::strings();
    ASSERT_FALSE(table.isEmpty());

    // t("key") and t(QStringLiteral("key")), as the code spells its lookups.
    static const QRegularExpression lookup(
        QStringLiteral(R"re(\bt\((?:QStringLiteral\()?"([A-Za-z0-9_.]+)"\)?)re"));
    static const QRegularExpression errorKey(QStringLiteral(R"re("(error\.[A-Za-z0-9_.]+)")re"));
    QSet<QString> keys;
    QDirIterator files(source + QStringLiteral("/src"), { QStringLiteral("*.cpp"), QStringLiteral("*.h") },
                       QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        for (auto it = lookup.globalMatch(text); it.hasNext();)
            keys.insert(it.next().captured(1));
        // Error texts are looked up through helpers that take the key as a
        // plain literal.
        for (auto it = errorKey.globalMatch(text); it.hasNext();)
            keys.insert(it.next().captured(1));
    }
    ASSERT_FALSE(keys.isEmpty());

    for (const QString& key : keys) {
        ASSERT_TRUE(table.contains(key)) << "missing key " << key.toStdString();
        for (const auto& locale : LocalizationManager::supportedLocales())
            EXPECT_FALSE(table.value(key).value(locale.id).isEmpty())
                << key.toStdString() << " has no " << locale.id.toStdString() << " text";
    }
}
