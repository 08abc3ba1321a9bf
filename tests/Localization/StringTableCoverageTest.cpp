// Every interface-text key the code looks up must be in the string table, in
// every interface language: a missing key shows its raw name to the user.
#include "Localization/LocalizationManager.h"
#include "Localization/LocalizationStrings.h"

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

TEST(StringTableCoverageTest, EveryKeyTheCodeLooksUpHasAllInterfaceLanguages)
{
    const auto& table = LocalizationStrings::strings();
    ASSERT_FALSE(table.isEmpty());

    // t("key") and t(QStringLiteral("key")), as the code spells its lookups.
    static const QRegularExpression lookup(
        QStringLiteral(R"re(\bt\((?:QStringLiteral\()?"([A-Za-z0-9_.]+)"\)?)re"));
    static const QRegularExpression errorKey(QStringLiteral(R"re("(error\.[A-Za-z0-9_.]+)")re"));
    QSet<QString> keys;
    QDirIterator files(QStringLiteral(MURMELO_SOURCE_DIR "/src"), { QStringLiteral("*.cpp"), QStringLiteral("*.h") },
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
