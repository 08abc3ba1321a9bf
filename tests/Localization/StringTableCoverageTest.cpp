// Every interface-text key the code looks up must be in the string table, in
// every interface language: a missing key shows its raw name to the user.
#include "Localization/LocalizationManager.h"
#include "Localization/LocalizationStrings.h"
#include "Localization/PluralRule.h"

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
    // countedText("base", n) and its local wrappers look up the base's forms.
    static const QRegularExpression countedLookup(
        QStringLiteral(R"re(\bcounted(?:Text)?\((?:QString::fromLatin1\(|QStringLiteral\()?"([A-Za-z0-9_.]+)"\)?)re"));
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
        for (auto it = countedLookup.globalMatch(text); it.hasNext();) {
            for (const QString& form : pluralFormKeys(it.next().captured(1)))
                keys.insert(form);
        }
    }
    ASSERT_FALSE(keys.isEmpty());

    for (const QString& key : keys) {
        ASSERT_TRUE(table.contains(key)) << "missing key " << key.toStdString();
        for (const auto& locale : LocalizationManager::supportedLocales())
            EXPECT_FALSE(table.value(key).value(locale.id).isEmpty())
                << key.toStdString() << " has no " << locale.id.toStdString() << " text";
    }
}

// Holds: the interface shows no count glued to a noun of its own making
// (a number, a space and a looked-up noun, or a number and an English word);
// such counts go through countedText, which picks the form the number takes.
TEST(StringTableCoverageTest, NoCountIsGluedToANoun)
{
    const QString source = sourceDirectory();
    ASSERT_TRUE(QFileInfo::exists(source + QStringLiteral("/src"))) << "no source tree found from the build folder";
    static const QRegularExpression gluedToLookup(
        QStringLiteral(R"re(QString::number\([^;]*?\)\s*\+\s*(?:QLatin1Char\(' '\)|QStringLiteral\(" "\))\s*\+\s*t\()re"));
    static const QRegularExpression gluedToWord(
        QStringLiteral(R"re(QString::number\([^;]*?\)\s*\+\s*QStringLiteral\(" [A-Za-z]+"\))re"));
    static const QRegularExpression logging(
        QStringLiteral("log"), QRegularExpression::CaseInsensitiveOption);
    int files = 0;
    for (const QString& folder : {QStringLiteral("/src/UI"), QStringLiteral("/src/Features")}) {
        QDirIterator it(source + folder, {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files,
            QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            ++files;
            // Statement by statement; log lines are for us and stay English.
            for (const QString& statement : QString::fromUtf8(file.readAll()).split(QLatin1Char(';'))) {
                if (statement.contains(logging))
                    continue;
                for (const auto* glued : {&gluedToLookup, &gluedToWord}) {
                    const auto match = glued->match(statement);
                    EXPECT_FALSE(match.hasMatch())
                        << file.fileName().toStdString() << ": " << match.captured().toStdString();
                }
            }
        }
    }
    EXPECT_GT(files, 0);
}
