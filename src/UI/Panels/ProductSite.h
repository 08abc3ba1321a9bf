#pragma once

#include <QString>
#include <QUrl>

// The product's web site: legal and help pages at fixed addresses that do not
// follow the configurable service host.
namespace ProductSite {

inline const QString base = QStringLiteral("https://murmelo.app");

inline QUrl page(const QString& pathAndFragment)
{
    return QUrl(base + pathAndFragment, QUrl::StrictMode);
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
