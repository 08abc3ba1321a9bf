#include "Localization/LocalizationManager.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

// Each language speaks to the user in one form of address throughout: a text
// that uses the formal form next to one that uses the familiar form reads as
// two programs.
TEST(FormOfAddressTest, EachLanguageAddressesTheUserInOneForm)
{
    struct Forms {
        const char* locale;
        const char* formal;
        const char* familiar;
    };
    // The formal German "Sie" is told from "sie"/"Sie" (they, it) by its place:
    // mid-sentence, capitalised. A sentence that starts with "Sie" is left out.
    const Forms forms[] = {
        {"de", R"((?<![.!?:]\s)(?<!^)\bSie\b|\bIhr(e|en|em|er|es)?\b|\bIhnen\b)", R"(\b([Dd]u|dich|dir|[Dd]ein(e|en|em|er|es)?)\b)"},
        {"fr", R"(\b([Vv]ous|[Vv]otre|[Vv]os)\b)", R"(\b([Tt]u|[Tt]on|[Tt]a|[Tt]es|toi)\b)"},
        {"nl", R"(\b([Uu]|[Uu]w)\b)", R"(\b([Jj]e|[Jj]ij|[Jj]ouw)\b)"},
        {"ru", R"(\b([Вв]ы|[Вв]ас|[Вв]ам|[Вв]аш\w*)\b)", R"(\b([Тт]ы|[Тт]ебя|[Тт]ебе|[Тт]во\w+)\b)"},
        // Chinese: the polite 您 beside the plain 你.
        {"zh", R"(您)", R"(你)"},
    };
    const auto& strings = LocalizationStrings::strings();
    for (const auto& form : forms) {
        const QRegularExpression formal(QString::fromUtf8(form.formal), QRegularExpression::UseUnicodePropertiesOption);
        const QRegularExpression familiar(QString::fromUtf8(form.familiar), QRegularExpression::UseUnicodePropertiesOption);
        QStringList formalKeys;
        QStringList familiarKeys;
        for (auto it = strings.begin(); it != strings.end(); ++it) {
            const QString text = it.value().value(QLatin1String(form.locale));
            if (formal.match(text).hasMatch())
                formalKeys << it.key();
            if (familiar.match(text).hasMatch())
                familiarKeys << it.key();
        }
        EXPECT_TRUE(formalKeys.isEmpty() || familiarKeys.isEmpty())
            << form.locale << " formal: " << formalKeys.join(u' ').toStdString()
            << "\nfamiliar: " << familiarKeys.join(u' ').toStdString();
    }
}

// Signing out and quitting sit next to each other in the menus: in every
// language they start with different words.
TEST(FormOfAddressTest, SignOutAndQuitAreToldApartInEveryLanguage)
{
    const auto& strings = LocalizationStrings::strings();
    for (const auto& locale : LocalizationManager::supportedLocales()) {
        const QString quit = strings.value(QStringLiteral("menu.quit")).value(locale.id);
        const QString quitVerb = quit.section(u' ', 0, 0);
        for (const char* key : {"account.signOut", "menu.logOut"}) {
            const QString signOut = strings.value(QLatin1String(key)).value(locale.id);
            EXPECT_NE(signOut.section(u' ', 0, 0), quitVerb)
                << key << " " << locale.id.toStdString() << ": " << signOut.toStdString() << " / " << quit.toStdString();
        }
    }
}
