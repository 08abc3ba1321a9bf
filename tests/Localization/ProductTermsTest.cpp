// Each interface language names the product's things one way: a tag, a
// record, saving, deleting, signing in, transcribing again, the hotkey and
// searching each have one word, and no text of the table uses another for
// them. Portuguese is Brazilian Portuguese throughout.
#include "Localization/LocalizationManager.h"
#include "Localization/LocalizationStrings.h"

#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

namespace {

// One term of one language: the key that names the thing on its own, the
// stem(s) that name it (the key's text holds one), and the other words for it
// that no text may use (empty: none known).
struct ProductTerm {
    // Language id, used both to pick the text out of a table entry and as the first half of the
    // "de/tag" name in the completeness check.
    const char* locale;
    // English name of the term. It is never searched for in a text, but it must match the list of
    // names in the test letter for letter, or the language counts as having no word for it.
    const char* term;
    // Only this key's text has to hold the allowed stem; other keys are checked for the forbidden
    // words alone.
    const char* key;
    // Regular expression found anywhere in the text, so a stem covers its inflections: "lösch"
    // matches both "Löschen" and "gelöscht". A leading \b ties the stem to the start of a word.
    // The Japanese and Chinese rows go without \b, because their characters count as word
    // characters and stand side by side with no boundary between them.
    const char* allowed;
    // Searched for in every text of the language, whatever the text is about, so a word listed
    // here may not appear in another sense either. Spanish may use "guard" for saving while
    // Portuguese forbids it, since each row applies to its own language only.
    const char* forbidden;
};

// clang-format off
const ProductTerm productTerms[] = {
    {"en", "tag",              "detail.tags",         R"(\btags?\b)",              ""},
    {"en", "record",           "search.results",      R"(\brecords?\b)",           ""},
    {"en", "save",             "common.save",         R"(\bsav)",                  ""},
    {"en", "delete",           "common.delete",       R"(\bdelet)",                ""},
    {"en", "sign in",          "account.signIn",      R"(\bsign\w* in\b)",         ""},
    {"en", "transcribe again", "detail.reTranscribe", R"(\btranscribe again\b)",   ""},
    {"en", "hotkey",           "settings.hotkey",     R"(\bhotkeys?\b)",           R"(\bshortcuts?\b)"},
    {"en", "search",           "history.searchPlaceholder", R"(\bsearch)",      ""},

    {"fr", "tag",              "detail.tags",         R"(étiquette)",              R"(\btags?\b)"},
    {"fr", "record",           "search.results",      R"(enregistrement)",         ""},
    {"fr", "save",             "common.save",         R"(enregistr)",              R"(\bsauvegard)"},
    {"fr", "delete",           "common.delete",       R"(suppr)",                  ""},
    {"fr", "sign in",          "account.signIn",      R"(connect|connexion)",      R"(\bidentifiez-vous\b|\bs'identifier\b)"},
    {"fr", "transcribe again", "detail.reTranscribe", R"(retranscri)",             ""},
    {"fr", "hotkey",           "settings.hotkey",     R"(raccourci)",              R"(\btouche de raccourci\b)"},
    {"fr", "search",           "history.searchPlaceholder", R"(recherch)",       ""},

    {"es", "tag",              "detail.tags",         R"(etiqueta)",               R"(\btags?\b)"},
    {"es", "record",           "search.results",      R"(registro)",               ""},
    {"es", "save",             "common.save",         R"(guard)",                  ""},
    {"es", "delete",           "common.delete",       R"(elimin)",                 ""},
    {"es", "sign in",          "account.signIn",      R"(inici\w* sesión)",        ""},
    {"es", "transcribe again", "detail.reTranscribe", R"(volver a transcribir)",   ""},
    {"es", "hotkey",           "settings.hotkey",     R"(atajo)",                  ""},
    {"es", "search",           "history.searchPlaceholder", R"(\bbusc|búsqueda)", ""},

    {"de", "tag",              "detail.tags",         R"(\btags?\b)",              R"(\blabels?\b|schlagw)"},
    {"de", "record",           "search.results",      R"(aufnahme)",               R"(eintr[aä]g)"},
    {"de", "save",             "common.save",         R"(speicher)",               R"(\bsichern\b|\bgesichert\b)"},
    {"de", "delete",           "common.delete",       R"(lösch)",                  ""},
    {"de", "sign in",          "account.signIn",      R"(anmeld)",                 R"(\beinloggen\b)"},
    {"de", "transcribe again", "detail.reTranscribe", R"(neu transkribier)",       ""},
    {"de", "hotkey",           "settings.hotkey",     R"(tastenkürzel)",           R"(\bhotkeys?\b|\bshortcuts?\b)"},
    {"de", "search",           "history.searchPlaceholder", R"(such)",           ""},

    {"pt", "tag",              "detail.tags",         R"(etiqueta)",               R"(\btags?\b)"},
    {"pt", "record",           "search.results",      R"(registro)",               R"(\bregistos?\b)"},
    {"pt", "save",             "common.save",         R"(\bsalv)",                 R"(\bguard)"},
    {"pt", "delete",           "common.delete",       R"(exclu)",                  R"(\belimin)"},
    {"pt", "sign in",          "account.signIn",      R"(\blogin\b)",             R"(\binici\w* sessão|início de sessão|terminar sessão|\bentrar\b|\bentre com\b)"},
    {"pt", "transcribe again", "detail.reTranscribe", R"(transcrever novamente)",  ""},
    {"pt", "hotkey",           "settings.hotkey",     R"(atalho)",                 ""},
    {"pt", "search",           "history.searchPlaceholder", R"(\bbusc)",          R"(pesquis)"},

    {"it", "tag",              "detail.tags",         R"(\btag\b)",                R"(etichett)"},
    {"it", "record",           "search.results",      R"(registrazion)",           R"(\belement[oi]\b|\brecord\b)"},
    {"it", "save",             "common.save",         R"(salva)",                  ""},
    {"it", "delete",           "common.delete",       R"(elimin)",                 ""},
    {"it", "sign in",          "account.signIn",      R"(accedi)",                 ""},
    {"it", "transcribe again", "detail.reTranscribe", R"(trascrivi di nuovo)",     ""},
    {"it", "hotkey",           "settings.hotkey",     R"(scorciatoi)",             ""},
    {"it", "search",           "history.searchPlaceholder", R"(cerca)",          ""},

    {"nl", "tag",              "detail.tags",         R"(\btags?\b)",              R"(\blabels?\b)"},
    {"nl", "record",           "search.results",      R"(opname)",                 R"(\bitems?\b)"},
    {"nl", "save",             "common.save",         R"(opslaan)",                ""},
    {"nl", "delete",           "common.delete",       R"(verwijder)",              ""},
    {"nl", "sign in",          "account.signIn",      R"(inloggen)",               R"(\bmeld je\b.*\baan\b|aanmeld|aangemeld)"},
    {"nl", "transcribe again", "detail.reTranscribe", R"(opnieuw transcriberen)",  ""},
    {"nl", "hotkey",           "settings.hotkey",     R"(sneltoets)",              ""},
    {"nl", "search",           "history.searchPlaceholder", R"(zoek)",           ""},

    {"ru", "tag",              "detail.tags",         R"(тег)",                    ""},
    {"ru", "record",           "search.results",      R"(запис)",                  ""},
    {"ru", "save",             "common.save",         R"(сохран)",                 ""},
    {"ru", "delete",           "common.delete",       R"(удал)",                   ""},
    {"ru", "sign in",          "account.signIn",      R"(войти)",                  ""},
    // Transcribing is "распознать"; "расшифровка" is the transcript, the text
    // itself, never the act.
    {"ru", "transcribe again", "detail.reTranscribe", R"(распознать заново)",
        R"(повтор\w* расшифров|расшифров\w* (заново|повторно|снова)|(заново|повторно|снова) расшифр|расшифрова(ть|н)|расшифровыва)"},
    {"ru", "hotkey",           "settings.hotkey",     R"(горяч\w* клавиш)",        ""},
    {"ru", "search",           "history.searchPlaceholder", R"(поиск|найти)",    ""},

    {"ja", "tag",              "detail.tags",         R"(タグ)",                    ""},
    {"ja", "record",           "search.results",      R"(記録)",                    ""},
    {"ja", "save",             "common.save",         R"(保存)",                    ""},
    {"ja", "delete",           "common.delete",       R"(削除)",                    ""},
    {"ja", "sign in",          "account.signIn",      R"(サインイン)",              ""},
    {"ja", "transcribe again", "detail.reTranscribe", R"(再文字起こし)",            ""},
    {"ja", "hotkey",           "settings.hotkey",     R"(ホットキー)",              R"(ショートカット)"},
    {"ja", "search",           "history.searchPlaceholder", R"(検索)",            ""},

    {"zh", "tag",              "detail.tags",         R"(标签)",                    ""},
    {"zh", "record",           "search.results",      R"(记录)",                    ""},
    {"zh", "save",             "common.save",         R"(保存)",                    ""},
    {"zh", "delete",           "common.delete",       R"(删除)",                    ""},
    {"zh", "sign in",          "account.signIn",      R"(登录)",                    ""},
    {"zh", "transcribe again", "detail.reTranscribe", R"(重新转写)",                R"(转录)"},
    {"zh", "hotkey",           "settings.hotkey",     R"(快捷键)",                  R"(热键)"},
    {"zh", "search",           "history.searchPlaceholder", R"(搜索)",            ""},
};
// clang-format on

QRegularExpression termPattern(const char* text)
{
    // Case is ignored so that a stem also matches at the start of a sentence. The Unicode option
    // makes \w and \b treat accented, Cyrillic and other non-ASCII letters as parts of words: in
    // "горячая клавиша", the \w* of "горяч\w* клавиш" takes "ая" and the match goes on. Without
    // it, \w* would take nothing and the pattern would miss the text.
    return QRegularExpression(QString::fromUtf8(text),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
}

} // namespace

// Holds: every interface language has its word for each term, the key that
// names the thing uses it, and no text of the table uses another word the
// language has for it.
TEST(ProductTermsTest, EveryTextUsesTheLanguagesWordForEachTerm)
{
    const auto& table = LocalizationStrings::strings();
    // The search for forbidden words finds nothing in an empty table, which would look like
    // success.
    ASSERT_FALSE(table.isEmpty());
    // Names such as "de/tag", one for each row, so the check below can ask whether a language has
    // a row for a term.
    QSet<QString> listed;
    for (const ProductTerm& term : productTerms)
        listed.insert(QLatin1String(term.locale) + QLatin1Char('/') + QLatin1String(term.term));
    // Goes by the supported locales and not by the rows, so a newly supported language fails here
    // until it has a row for each of the eight terms.
    for (const auto& locale : LocalizationManager::supportedLocales()) {
        // This list is kept by hand beside the rows. A term added only to the rows is checked
        // where it is listed, but is not demanded of every language until its name is added here
        // too.
        for (const char* name : {"tag", "record", "save", "delete", "sign in", "transcribe again", "hotkey", "search"})
            EXPECT_TRUE(listed.contains(locale.id + QLatin1Char('/') + QLatin1String(name)))
                << locale.id.toStdString() << " has no word for " << name;
    }

    // Each row is checked in two steps. For German "hotkey", the text of "settings.hotkey" must
    // contain "tastenkürzel"; then every German text is searched for "hotkey" and "shortcut" as
    // whole words, in the singular or plural.
    for (const ProductTerm& term : productTerms) {
        const QString locale = QLatin1String(term.locale);
        const QRegularExpression allowed = termPattern(term.allowed);
        // A broken pattern stops the test with its text in the message, so that it is not mistaken
        // for a missing word in the translation.
        ASSERT_TRUE(allowed.isValid()) << term.allowed;
        // An unknown key or language gives an empty text here. No allowed pattern matches an empty
        // text, so a renamed key fails the next check instead of being passed over.
        const QString named = table.value(QLatin1String(term.key)).value(locale);
        EXPECT_TRUE(allowed.match(named).hasMatch())
            << term.key << " in " << term.locale << " (\"" << named.toStdString() << "\") does not say "
            << term.allowed << " for " << term.term;
        // An empty pattern matches every text, so a row without forbidden words must leave before
        // the search.
        if (!*term.forbidden)
            continue;
        const QRegularExpression forbidden = termPattern(term.forbidden);
        // This check matters more than the one for the allowed pattern: an invalid expression
        // matches nothing, so the search would pass without having looked for anything.
        ASSERT_TRUE(forbidden.isValid()) << term.forbidden;
        // Covers the whole table, including the key that names the thing: a text that holds the
        // allowed stem still fails if it uses a forbidden word as well.
        for (auto entry = table.constBegin(); entry != table.constEnd(); ++entry) {
            const QString text = entry->value(locale);
            // The match is kept for the message, which quotes the words found and not the pattern:
            // a German text with "Shortcuts" is reported with "Shortcuts".
            const auto match = forbidden.match(text);
            // Does not stop the test, so one run lists every offending text of every language.
            EXPECT_FALSE(match.hasMatch())
                << entry.key().toStdString() << " in " << term.locale << " says \"" << match.captured().toStdString()
                << "\" for " << term.term << " where the language says " << term.allowed << ": \""
                << text.toStdString() << "\"";
        }
    }
}

// Holds: the Portuguese texts are Brazilian Portuguese, the variant of the
// system languages "pt" stands for here; no word or form of European
// Portuguese comes back beside them.
TEST(ProductTermsTest, PortugueseTextsAreBrazilian)
{
    const auto& table = LocalizationStrings::strings();
    // Everything below is a search for words that must be absent, so with an empty table the whole
    // test would pass.
    ASSERT_FALSE(table.isEmpty());
    // European form, and what Brazilian Portuguese says instead.
    const struct {
        // Each pattern must leave the Brazilian spelling alone: "detet" does not occur in
        // "detectar", nor "registo" in "registro". The pattern for the infinitive construction
        // matches "está a processar", where \w+ takes "process" and [aei]r takes "ar"; its second
        // half catches "A processar", but only at the very start of a text.
        const char* european;
        // Plain words for the failure message, a hint for the translator. They are not a pattern,
        // and no text is checked for them.
        const char* brazilian;
    } markers[] = {
        {R"(\bficheiros?\b)", "arquivo"},
        {R"(\becrãs?\b)", "tela"},
        {R"(\bdefiniç)", "configurações"},
        {R"(\bguard(ar|ad[oa]s?|e)\b)", "salvar, salvo"},
        {R"(\butiliz)", "usuário, uso, usar"},
        {R"(\bcontact)", "contato, acessar"},
        {R"(\bliga(ção|ções)\b|\bligad[oa]s?\b|\bligar-se\b)", "conexão, link, conectado"},
        {R"(\bregistos?\b)", "registro"},
        {R"(\best(á|ão|ava|avam) a \w+[aei]r\b|^A \w+[aei]r\b)", "the gerund: está funcionando, Processando"},
        {R"(\bprem(ir|ida|ido|a)\b|\bprima\b)", "pressionar, pressione"},
        {R"(\bsaltar\b)", "pular"},
        {R"(\btransferir\b|página de transferência)", "baixar, download"},
        {R"(\bpartilh)", "compartilhar"},
        {R"(\bdetet|\bdeteção)", "detectar, detecção"},
        {R"(\brespetiv)", "respectivo"},
        {R"(\bcontrolo\b)", "controle"},
        {R"(\bnum(a|as|s)?\b|\bnoutr[oa]s?\b)", "em um, em outro"},
        {R"(\b(sem|por|para) si\b)", "você"},
        {R"(\banular\b)", "desfazer"},
        {R"(\bdemasiad)", "demais"},
        {R"(\bterminar sessão\b|\biniciar sessão\b|\binício de sessão\b)", "login, sair da conta"},
        {R"(\borador(es)?\b)", "falante"},
        {R"(\baplicaç(ão|ões)\b)", "aplicativo"},
        {R"(\bcifrad)", "criptografado"},
        {R"(\btelemóve)", "celular"},
    };
    // Some words, such as "registo" and "guardar", are also forbidden by the Portuguese rows of
    // the term table, so one text can fail in both tests. A change to such a word has to be made
    // in both places.
    for (const auto& marker : markers) {
        const QRegularExpression european = termPattern(marker.european);
        // An invalid pattern would find nothing and let its marker pass unnoticed.
        ASSERT_TRUE(european.isValid()) << marker.european;
        for (auto entry = table.constBegin(); entry != table.constEnd(); ++entry) {
            // Reads only the "pt" text, so the same spelling in another language, such as Spanish
            // "guardar", is not reported.
            const QString text = entry->value(QStringLiteral("pt"));
            const auto match = european.match(text);
            // The test goes on after a failure, so all texts with European forms show up in one
            // run.
            EXPECT_FALSE(match.hasMatch())
                << entry.key().toStdString() << " says \"" << match.captured().toStdString()
                << "\" where Brazilian Portuguese says " << marker.brazilian << ": \"" << text.toStdString() << "\"";
        }
    }
}
