#pragma once

#include <QString>
#include <QUrl>

// The product's public web site (legal pages, documentation). Fixed: it does
// not follow the service host chosen with MURMELO_SERVER_HOST.
namespace ProductSite {

inline const QString baseURL = QStringLiteral("https://murmelo.app");

// The site's page at path ("/privacy"); the home page for an empty path.
inline QUrl page(const QString& path = {})
{
    return QUrl(baseURL + path);
}

inline QUrl terms()
{
    return page(QStringLiteral("/terms"));
}

inline QUrl privacy()
{
    return page(QStringLiteral("/privacy"));
}

} // namespace ProductSite
