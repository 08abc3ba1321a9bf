#pragma once

// Stands in for the user's web browser on the test peer's sign-in pages: the
// account service's opener hands it the page, and when the user has signed
// in there (at once, or when the test says so) the page's redirect comes back
// as the desktop hands it to the program, as the "murmelo.authCallback"
// notice.

#include "Core/NotificationCenter.h"
#include "Core/NotificationNames.h"
#include "Platform/Desktop/WebBrowserOpener.h"

#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <QCoro/QCoroTask>

class PeerBrowser {
public:
    // The pages opened, in order.
    QList<QUrl> pages;
    // Whether the user signs in on a page as soon as it opens.
    bool signsInAtOnce = true;
    // Redirects delivered to the program.
    int callbacks = 0;

    // The opener to install on the service (AuthService::setBrowserOpener).
    auto opener()
    {
        return [this](QUrl url) -> QCoro::Task<WebBrowserOpener::Verdict> {
            pages << url;
            if (signsInAtOnce)
                signIn();
            co_return WebBrowserOpener::Verdict::opened;
        };
    }

    // The user signs in on the last page opened.
    void signIn()
    {
        QNetworkRequest request(pages.last());
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        QNetworkReply* reply = m_network.get(request);
        QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply] {
            reply->deleteLater();
            ++callbacks;
            NotificationCenter::shared().post(NotificationNames::authCallback,
                {{QStringLiteral("url"), QUrl::fromEncoded(reply->rawHeader("Location"))}});
        });
    }

private:
    QNetworkAccessManager m_network;
};
