/*
 * Logs a whole batch of links in one line, then judges each link separately, so a dropped one does
 * not stop those after it. Scheme, length, test host and pending sign-in are checked in that
 * order, and what passes is posted.
 */
#include "App/UrlSchemeRouter.h"

#include "Core/NotificationCenter.h"
#include "Core/NotificationNames.h"
#include "Services/Logging/LoggingService.h"

#include <QStringList>

QString UrlSchemeRouter::loggable(const QUrl& url)
{
    // User info goes too, keeping a name or password before the host out of the log.
    return url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo).toString();
}

bool UrlSchemeRouter::isSignInRedirect(const QUrl& url)
{
    return url.scheme() == scheme && url.host() == QStringLiteral("auth") && url.path() == QStringLiteral("/callback");
}

void UrlSchemeRouter::route(const QList<QUrl>& urls, const Hooks& hooks)
{
    QStringList printed;
    for (const QUrl& url : urls)
        printed << loggable(url);
    logInfo(QStringLiteral("🔗 Received URL scheme callback: [") + printed.join(QStringLiteral(", ")) + QLatin1Char(']'),
        QStringLiteral("App"));

    for (const QUrl& url : urls) {
        if (url.scheme().isEmpty() || url.scheme() != scheme)
            continue;
        // Counts percent-encoded bytes: "ä" in a path takes six (%C3%A4), and exactly 4096 still
        // passes.
        if (url.toEncoded().size() > maxUrlLength) {
            logWarning(QStringLiteral("Ignoring an over-long URL (%1 bytes)").arg(url.toEncoded().size()),
                QStringLiteral("App"));
            continue;
        }
        // Comes before the sign-in check, so test links run even while one is pending.
        if (hooks.isUiTesting && hooks.isUiTesting() && url.host() == QStringLiteral("test")) {
            if (hooks.handleTestAction)
                hooks.handleTestAction(url);
            continue;
        }
        if (hooks.isSignInPending && hooks.isSignInPending() && !isSignInRedirect(url)) {
            logWarning(QStringLiteral("Ignoring ") + loggable(url) + QStringLiteral(" while a sign-in is pending"),
                QStringLiteral("App"));
            continue;
        }
        NotificationCenter::shared().post(NotificationNames::authCallback, {{QStringLiteral("url"), url}});
    }
}
