#pragma once

#include <QList>
#include <QString>
#include <QUrl>

#include <functional>

// Routes the "murmelo" links the desktop hands to the application (directly
// at start or forwarded by a second process). Each link of that scheme
// (compared exactly) becomes the browser sign-in callback, posted on
// "murmelo.authCallback" with the link under "url"; in an automated UI test
// run ("--uitesting") links to the host "test" run a test action instead.
// While a sign-in is pending only the sign-in redirect itself is accepted,
// so that no other link can complete it. Links longer than maxUrlLength are
// dropped. Logged links never show their query (it holds the sign-in code).
class UrlSchemeRouter {
public:
    static constexpr qsizetype maxUrlLength = 4096;
    static inline const QString scheme = QStringLiteral("murmelo");

    struct Hooks {
        std::function<bool()> isUiTesting;
        std::function<bool()> isSignInPending;
        std::function<void(const QUrl&)> handleTestAction;
    };

    static void route(const QList<QUrl>& urls, const Hooks& hooks);

    // The link without its query and fragment, for log lines.
    static QString loggable(const QUrl& url);
    // "murmelo://auth/callback", whatever its query.
    static bool isSignInRedirect(const QUrl& url);
};
