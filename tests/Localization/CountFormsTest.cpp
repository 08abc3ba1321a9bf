// A count before a noun takes the form its number needs in every interface
// language: "1 Aufnahme", "2 Aufnahmen"; "1 запись", "2 записи", "5 записей".
#include "Localization/CountedText.h"
#include "Localization/LocalizationManager.h"
#include "Localization/LocalizationStrings.h"
#include "Localization/PluralRule.h"

#include <QMap>

#include <gtest/gtest.h>

namespace {

// The counted texts of the table, by base: every key ending in ".one",
// ".few" or ".many".
QMap<QString, QStringList> countedTextsOf(const LocalizationStrings::Table& table)
{
    QMap<QString, QStringList> bases;
    for (auto entry = table.constBegin(); entry != table.constEnd(); ++entry) {
        const QString key = entry.key();
        // The last part of the key is the form and the rest is the base:
        // "sync.recordsNotSynced.one" goes under "sync.recordsNotSynced".
        const QString suffix = key.section(QLatin1Char('.'), -1);
        // A single form is enough to list the base. The table test then asks for all three, so a
        // text with a form left out is found and not passed over.
        if (suffix == QLatin1String("one") || suffix == QLatin1String("few") || suffix == QLatin1String("many"))
            bases[key.section(QLatin1Char('.'), 0, -2)].append(key);
    }
    return bases;
}

class CountFormsTest : public ::testing::Test {
protected:
    // The locale belongs to the shared manager and would outlast the test. Setting it back here
    // also covers a test that ended early.
    void TearDown() override { LocalizationManager::shared().setLocale(QStringLiteral("en")); }
};

} // namespace

// Holds: Russian tells one, few and many apart by the last two digits; French
// counts 0 as one; the other European languages count only 1 as one; Japanese
// and Chinese have a single form.
TEST(PluralRuleTest, EachLanguageGivesACountItsForm)
{
    using F = PluralForm;
    // In Russian 21 and 101 take one, but 11 and 111 take many although they end in 1, because the
    // last two digits are 11. In the same way 22 is few, while 12 and 112 are many.
    const struct {
        const char* locale;
        std::initializer_list<qint64> counts;
        PluralForm form;
    } cases[] = {
        {"ru", {1, 21, 31, 101, 1001}, F::one},
        {"ru", {2, 3, 4, 22, 23, 24, 102}, F::few},
        {"ru", {0, 5, 6, 10, 11, 12, 13, 14, 15, 19, 20, 25, 30, 111, 112, 114}, F::many},
        {"fr", {0, 1}, F::one},
        {"fr", {2, 5, 21}, F::many},
        {"en", {1}, F::one},
        {"en", {0, 2, 21}, F::many},
        {"de", {1}, F::one},
        {"de", {0, 2, 4, 21}, F::many},
        {"es", {1}, F::one},
        {"pt", {1}, F::one},
        {"pt", {0, 2}, F::many},
        {"it", {1}, F::one},
        {"nl", {1}, F::one},
        {"nl", {0, 3}, F::many},
        {"ja", {0, 1, 2, 21}, F::many},
        {"zh", {0, 1, 2, 21}, F::many},
    };
    for (const auto& c : cases) {
        for (const qint64 count : c.counts)
            EXPECT_EQ(pluralForm(QLatin1String(c.locale), count), c.form) << c.locale << " " << count;
    }
    // Checks that the two functions agree: a form that pluralForm gives must be among those
    // pluralFormsOf names. The table test relies on this, since it requires a form not named there
    // to repeat the many form. Counting to 130 takes in both 11 to 14 and 111 to 114.
    for (const auto& locale : LocalizationManager::supportedLocales()) {
        const QList<PluralForm> forms = pluralFormsOf(locale.id);
        for (qint64 count = 0; count <= 130; ++count)
            EXPECT_TRUE(forms.contains(pluralForm(locale.id, count))) << locale.id.toStdString() << " " << count;
    }
}

// Holds: every counted text of the table has its three form keys in every
// interface language, each with the count's "%@" once, and a form the
// language does not tell apart reads as the one it falls to.
TEST(CountedTextTableTest, EveryCountedTextHasItsFormsInEveryLanguage)
{
    const auto& table = LocalizationStrings::strings();
    const auto bases = countedTextsOf(table);
    // Guards against an empty result: if no key were recognised, the loop below would have nothing
    // to check and the test would pass.
    ASSERT_TRUE(bases.contains(QStringLiteral("sync.recordsNotSynced")));
    for (auto base = bases.constBegin(); base != bases.constEnd(); ++base) {
        // The keys are indexed by the value of PluralForm, with many at 2. A change to the order
        // of the enum or of this list has to be made in both.
        const QStringList keys = pluralFormKeys(base.key());
        for (const QString& key : keys) {
            // Fatal, because the checks below read this key, and a missing one would yield only
            // empty texts.
            ASSERT_TRUE(table.contains(key)) << "missing form " << key.toStdString();
            for (const auto& locale : LocalizationManager::supportedLocales()) {
                // A language without an entry gives an empty text, which holds no "%@" and so
                // fails the count. Missing translations are thus reported here too, and a doubled
                // placeholder as well.
                const QString text = table.value(key).value(locale.id);
                EXPECT_EQ(text.count(QStringLiteral("%@")), 1)
                    << key.toStdString() << " in " << locale.id.toStdString() << ": \"" << text.toStdString() << "\"";
            }
        }
        for (const auto& locale : LocalizationManager::supportedLocales()) {
            const QList<PluralForm> used = pluralFormsOf(locale.id);
            const QString many = table.value(keys[2]).value(locale.id);
            // Many is left out because it is the text the others are compared with. English uses
            // one and many, so its few has to equal its many; for Japanese both one and few have
            // to.
            for (const PluralForm form : {PluralForm::one, PluralForm::few}) {
                if (!used.contains(form)) {
                    EXPECT_EQ(table.value(keys[int(form)]).value(locale.id), many)
                        << keys[int(form)].toStdString() << " in " << locale.id.toStdString()
                        << " is never shown: it repeats the many form";
                }
            }
        }
    }
}

// Holds: the counts the interface shows read in the form their number takes,
// in every interface language.
TEST_F(CountFormsTest, ACountReadsInTheFormItsNumberTakes)
{
    // The rows take in each form the languages tell apart, and for Russian the counts where the
    // last digit alone would mislead: 11 takes the many form, 21 the one form and 24 the few form.
    // French has a row for 0, which reads in the singular.
    const struct {
        const char* locale;
        const char* base;
        qint64 count;
        // The complete text with the number filled in, so a wrong form and a placeholder left
        // standing both show up. It holds accented, Cyrillic and East Asian letters, hence the
        // reading as UTF-8 below; locale and base are plain ASCII.
        const char* text;
    } cases[] = {
        {"en", "sync.recordsNotSynced", 1, "1 record not synced yet"},
        {"en", "sync.recordsNotSynced", 2, "2 records not synced yet"},
        {"fr", "sync.recordsNotSynced", 0, "0 enregistrement pas encore synchronisé"},
        {"fr", "sync.recordsNotSynced", 1, "1 enregistrement pas encore synchronisé"},
        {"fr", "sync.recordsNotSynced", 2, "2 enregistrements pas encore synchronisés"},
        {"es", "sync.recordsNotSynced", 1, "1 registro aún sin sincronizar"},
        {"es", "sync.recordsNotSynced", 7, "7 registros aún sin sincronizar"},
        {"de", "sync.recordsNotSynced", 1, "1 Aufnahme noch nicht synchronisiert"},
        {"de", "sync.recordsNotSynced", 2, "2 Aufnahmen noch nicht synchronisiert"},
        {"pt", "sync.recordsNotSynced", 1, "1 registro ainda não sincronizado"},
        {"pt", "sync.recordsNotSynced", 3, "3 registros ainda não sincronizados"},
        {"it", "sync.recordsNotSynced", 1, "1 registrazione non ancora sincronizzata"},
        {"it", "sync.recordsNotSynced", 4, "4 registrazioni non ancora sincronizzate"},
        {"nl", "sync.recordsNotSynced", 1, "1 opname nog niet gesynchroniseerd"},
        {"nl", "sync.recordsNotSynced", 2, "2 opnamen nog niet gesynchroniseerd"},
        {"ru", "sync.recordsNotSynced", 1, "1 запись ещё не синхронизирована"},
        {"ru", "sync.recordsNotSynced", 2, "2 записи ещё не синхронизированы"},
        {"ru", "sync.recordsNotSynced", 5, "5 записей ещё не синхронизировано"},
        {"ru", "sync.recordsNotSynced", 11, "11 записей ещё не синхронизировано"},
        {"ru", "sync.recordsNotSynced", 21, "21 запись ещё не синхронизирована"},
        {"ru", "sync.recordsNotSynced", 24, "24 записи ещё не синхронизированы"},
        {"ja", "sync.recordsNotSynced", 1, "1 件の記録が未同期"},
        {"zh", "sync.recordsNotSynced", 3, "3 条记录尚未同步"},
        {"ru", "tags.total", 3, "Всего 3 тега"},
        {"ru", "onboarding.languagesSupported", 99, "99 поддерживаемых языков"},
        {"de", "usage.wordCount", 1, "1 Wort"},
        {"ru", "usage.wordCount", 22, "22 слова"},
        {"ru", "time.minutesAgo", 1, "1 минуту назад"},
        {"ru", "time.yearsAgo", 5, "5 лет назад"},
        {"fr", "time.hoursAgo", 1, "il y a 1 heure"},
        {"ru", "voiceCommands.tokenCount", 312, "312 токенов"},
    };
    for (const auto& c : cases) {
        // countedText is given no language and follows the shared manager, so the locale has to be
        // set before each row. For "ru" and 312 the last two digits are 12, which selects the many
        // form and gives "312 токенов".
        LocalizationManager::shared().setLocale(QLatin1String(c.locale));
        EXPECT_EQ(countedText(QLatin1String(c.base), c.count), QString::fromUtf8(c.text))
            << c.locale << " " << c.base << " " << c.count;
    }
}
