// The sign-in window's loading and connection-error screens: their texts fit
// in every interface language and can be read in both appearances. The
// renderings go to build/tests/gallery/fit/.
#include "UI/Auth/AuthWindow.h"
#include "Localization/LocalizationManager.h"
#include "Platform/Appearance/Appearance.h"
#include "UI/TextFitCheck.h"
#include "support/DrawnContrast.h"

#include <QCoreApplication>
#include <QLabel>

#include <gtest/gtest.h>

namespace {

// The sentences the connection-error screen shows: the service not reached,
// and the service reached but refusing a session.
const char* const connectionErrorSentences[] = {"auth.error.serviceUnreachable", "auth.error.sessionNotStarted"};

QString t(const char* key)
{
    return LocalizationManager::shared().t(QString::fromLatin1(key));
}

// Holds: in every interface language, with either sentence, each text of the
// connection-error screen shows whole at the window's fixed size, and no line
// breaks inside a word.
TEST(AuthWindowTest, ConnectionErrorScreenFitsInEveryLanguage)
{
    const TextFitCheck::Run run;
    for (const auto& locale : LocalizationManager::supportedLocales()) {
        LocalizationManager::shared().setLocale(locale.id);
        for (const char* sentence : connectionErrorSentences) {
            AuthWindow window;
            window.showPage(AuthWindow::Page::connectionError, t(sentence));
            window.show();
            QCoreApplication::processEvents();
            TextFitCheck::expectEveryTextFits(&window,
                QStringLiteral("%1 (%2)").arg(QLatin1String(sentence), locale.id),
                QStringLiteral("%1/auth-%2-%3").arg(run.folder(), QLatin1String(sentence), locale.id));
            window.close();
        }
    }
}

// Holds: the loading text, and the connection-error title and sentence, stand
// out at least 4.5:1 from the window behind them, light and dark, whichever
// appearance the window was built in.
TEST(AuthWindowTest, TextsStandOutFromTheWindowInLightAndDark)
{
    const TextFitCheck::Run run;
    AuthWindow window;
    window.show();
    QCoreApplication::processEvents();
    for (const AppearanceName appearance : {AppearanceName::darkAqua, AppearanceName::aqua, AppearanceName::darkAqua}) {
        Appearance::shared().setApplicationAppearance(appearance);
        const bool dark = Appearance::isDark(appearance);
        for (const bool error : {false, true}) {
            window.showPage(error ? AuthWindow::Page::connectionError : AuthWindow::Page::loading,
                t("auth.error.serviceUnreachable"));
            QCoreApplication::processEvents();
            const QStringList labels = error
                ? QStringList {QStringLiteral("connectionErrorTitle"), QStringLiteral("connectionErrorText")}
                : QStringList {QStringLiteral("loadingText")};
            for (const QString& name : labels) {
                auto* label = window.findChild<QLabel*>(name);
                ASSERT_TRUE(label) << name.toStdString();
                const DrawnContrast drawn = drawnContrastOf(label);
                EXPECT_GE(drawn.ratio, 4.5)
                    << name.toStdString() << (dark ? " dark" : " light") << ": text " << drawn.text.name().toStdString()
                    << " on " << drawn.fill.name().toStdString();
                EXPECT_EQ(drawn.fill.lightnessF() < 0.5, dark) << name.toStdString();
            }
        }
    }
    window.close();
}

} // namespace
