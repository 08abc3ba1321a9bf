// Two keys whose English text is the same name one thing, and each language
// names it one way: the German history calls it what the record page calls it.
#include "Localization/CountedText.h"
#include "Localization/LocalizationManager.h"
#include "Localization/LocalizationStrings.h"

#include <QMap>
#include <QSet>

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

// A text without the case of its letters and without the mark that ends it
// ("…", "...", ":" or ".", and their full-width forms): "Processing…" and
// "processing" name one thing.
QString nearForm(const QString& text)
{
    QString near = text.trimmed();
    for (const QString& mark : {QStringLiteral("…"), QStringLiteral("..."), QStringLiteral(":"), QStringLiteral("."),
             QStringLiteral("："), QStringLiteral("。")}) {
        if (near.endsWith(mark)) {
            near.chop(mark.size());
            break;
        }
    }
    return near.trimmed();
}

// Each key sharing its English text, up to case and the mark that ends it,
// with another, by that text.
QMap<QString, QStringList> keysBySharedEnglishText(const LocalizationStrings::Table& table)
{
    QMap<QString, QStringList> byText;
    for (auto entry = table.constBegin(); entry != table.constEnd(); ++entry)
        byText[nearForm(entry->value(QStringLiteral("en"))).toLower()].append(entry.key());
    for (auto group = byText.begin(); group != byText.end();) {
        if (group->size() < 2) {
            group = byText.erase(group);
            continue;
        }
        group->sort();
        ++group;
    }
    return byText;
}

// Whether two translations of English texts that are the same, or the same
// up to case and the mark that ends them, read the same: texts whose English
// is the same are the same; otherwise they use the same words, and their case
// may follow the English (a capital where a sentence starts).
bool readTheSame(const QString& englishA, const QString& englishB, const QString& a, const QString& b)
{
    if (englishA == englishB)
        return a == b;
    const bool caseFollows = nearForm(englishA) != nearForm(englishB);
    return nearForm(a).compare(nearForm(b), caseFollows ? Qt::CaseInsensitive : Qt::CaseSensitive) == 0;
}

// Whether two keys are forms of one counted text ("x.few" and "x.many"):
// they differ by the number they stand for, where English may not.
bool formsOfOneCount(const QString& a, const QString& b)
{
    const auto isForm = [](const QString& key) {
        const QString suffix = key.section(QLatin1Char('.'), -1);
        return suffix == QLatin1String("one") || suffix == QLatin1String("few") || suffix == QLatin1String("many");
    };
    return isForm(a) && isForm(b) && a.section(QLatin1Char('.'), 0, -2) == b.section(QLatin1Char('.'), 0, -2);
}

} // namespace

// Holds: two keys with the same English text have the same text in every
// interface language, and two whose English is the same up to case and a
// trailing "…", "...", ":" or "." use the same words in every language (the
// same up to that mark, with the case following the English), but for the
// pairs below, where one English word does two different jobs, and the
// forms of one counted text.
TEST(OneTextOneTranslationTest, KeysWithTheSameEnglishTextReadTheSameInEveryLanguage)
{
    struct Allowed {
        const char* first;
        const char* second;
        const char* why;
    };
    const Allowed allowed[] = {
        {"about.system", "appearance.system",
            "the operating system (About) against the theme that follows it: an adjective agreeing with "
            "\"theme\" in Russian, \"follow the system\" in Chinese"},
        {"common.clear", "history.clear", "emptying a search field against deleting all kept audio"},
        {"history.recording", "settings.recording",
            "a record's state (recording now) against the name of the Settings section"},
    };
    const auto& table = LocalizationStrings::strings();
    QSet<std::pair<QString, QString>> allowedPairs;
    for (const auto& pair : allowed) {
        const QString first = QLatin1String(pair.first), second = QLatin1String(pair.second);
        ASSERT_TRUE(table.contains(first) && table.contains(second)) << pair.first << " " << pair.second;
        EXPECT_EQ(nearForm(table.value(first).value(QStringLiteral("en"))).toLower(),
            nearForm(table.value(second).value(QStringLiteral("en"))).toLower())
            << pair.first << " and " << pair.second << " no longer share their English text";
        allowedPairs.insert({first, second});
    }

    const auto groups = keysBySharedEnglishText(table);
    ASSERT_FALSE(groups.isEmpty());
    QSet<std::pair<QString, QString>> differing;
    for (const QStringList& keys : groups) {
        for (qsizetype i = 0; i < keys.size(); ++i) {
            for (qsizetype j = i + 1; j < keys.size(); ++j) {
                if (formsOfOneCount(keys[i], keys[j]))
                    continue;
                const bool isAllowed = allowedPairs.contains({keys[i], keys[j]});
                const QString englishA = table.value(keys[i]).value(QStringLiteral("en"));
                const QString englishB = table.value(keys[j]).value(QStringLiteral("en"));
                for (const auto& locale : LocalizationManager::supportedLocales()) {
                    const QString a = table.value(keys[i]).value(locale.id);
                    const QString b = table.value(keys[j]).value(locale.id);
                    if (readTheSame(englishA, englishB, a, b))
                        continue;
                    differing.insert({keys[i], keys[j]});
                    EXPECT_TRUE(isAllowed) << keys[i].toStdString() << " and " << keys[j].toStdString() << " (\""
                                           << englishA.toStdString() << "\", \"" << englishB.toStdString()
                                           << "\") differ in " << locale.id.toStdString() << ": \""
                                           << a.toStdString() << "\" against \"" << b.toStdString() << "\"";
                }
            }
        }
    }
    // A pair listed as right to differ that now reads the same leaves the list.
    for (const auto& pair : allowed)
        EXPECT_TRUE(differing.contains({QLatin1String(pair.first), QLatin1String(pair.second)}))
            << pair.first << " and " << pair.second << " read the same in every language now: " << pair.why;
}

// Holds: a count names its things in the number it has: one tag is "1 Tag",
// never "1 Tags".
TEST(OneTextOneTranslationTest, ACountOfOneTakesTheSingular)
{
    const struct {
        const char* locale;
        qint64 count;
        const char* text;
    } cases[] = {
        {"en", 1, "1 tag in total"},
        {"en", 3, "3 tags in total"},
        {"de", 1, "1 Tag insgesamt"},
        {"de", 0, "0 Tags insgesamt"},
        {"fr", 1, "1 étiquette au total"},
        {"nl", 2, "2 tags in totaal"},
        {"ru", 5, "Всего 5 тегов"},
        {"ru", 21, "Всего 21 тег"},
    };
    for (const auto& c : cases) {
        LocalizationManager::shared().setLocale(QLatin1String(c.locale));
        EXPECT_EQ(countedText(QStringLiteral("tags.total"), c.count),
            QString::fromUtf8(c.text))
            << c.locale << " " << c.count;
    }
    LocalizationManager::shared().setLocale(QStringLiteral("en"));
}
