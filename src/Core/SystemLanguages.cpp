/*
 * Reports the user's preferred languages, from a mutex-guarded override when one is set and
 * otherwise from QLocale, and cuts the first tag down to a lower-case language code.
 */
#include "Core/SystemLanguages.h"

#include <QLocale>
#include <QMutex>
#include <QRegularExpression>

namespace {
QMutex g_mutex;
std::optional<QStringList> g_override;
} // namespace

QStringList preferredSystemLanguages()
{
    {
        QMutexLocker lock(&g_mutex);
        if (g_override)
            return *g_override;
    }
    return QLocale::system().uiLanguages();
}

void setPreferredSystemLanguagesOverride(std::optional<QStringList> languages)
{
    QMutexLocker lock(&g_mutex);
    g_override = std::move(languages);
}

QString firstPreferredLanguageCode()
{
    const QStringList languages = preferredSystemLanguages();
    if (languages.isEmpty())
        return QStringLiteral("en");
    QString tag = languages.first().trimmed();
    // Handles POSIX-style names too: "zh_CN.UTF-8" gives "zh".
    const qsizetype cut = tag.indexOf(QRegularExpression(QStringLiteral("[-_.@]")));
    const QString code = (cut >= 0 ? tag.left(cut) : tag).toLower();
    // "C" and "C.UTF-8" name the neutral POSIX locale, not a language.
    if (code.isEmpty() || code == QLatin1String("c"))
        return QStringLiteral("en");
    return code;
}
