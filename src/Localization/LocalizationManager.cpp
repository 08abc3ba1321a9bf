#include "Localization/LocalizationManager.h"

#include "Core/SystemLanguages.h"
#include "Core/UserDefaults.h"

#include <QCoreApplication>

LocalizationManager& LocalizationManager::shared()
{
    static LocalizationManager* instance = [] {
        auto* m = new LocalizationManager(UserDefaults::standard());
        if (auto* app = QCoreApplication::instance())
            m->moveToThread(app->thread());
        return m;
    }();
    return *instance;
}

LocalizationManager::LocalizationManager(UserDefaults& defaults, const LocalizationStrings::Table* table,
                                         QObject* parent)
    : QObject(parent)
    , m_defaults(defaults)
    , m_table(table)
{
    if (auto stored = m_defaults.string(storageKey); stored && m_defaults.value(storageKey).typeId() == QMetaType::QString)
        m_locale = *stored;
    else
        m_locale = detectSystemLocale();
}

const QList<LocalizationManager::LocaleInfo>& LocalizationManager::supportedLocales()
{
    static const QList<LocaleInfo> locales{
        {QStringLiteral("en"), QStringLiteral("English")},
        {QStringLiteral("fr"), QStringLiteral("Français")},
        {QStringLiteral("es"), QStringLiteral("Español")},
        {QStringLiteral("de"), QStringLiteral("Deutsch")},
        {QStringLiteral("pt"), QStringLiteral("Português")},
        {QStringLiteral("it"), QStringLiteral("Italiano")},
        {QStringLiteral("nl"), QStringLiteral("Nederlands")},
        {QStringLiteral("ru"), QStringLiteral("Русский")},
        {QStringLiteral("ja"), QStringLiteral("日本語")},
        {QStringLiteral("zh"), QStringLiteral("中文")},
    };
    return locales;
}

QString LocalizationManager::detectSystemLocale()
{
    const QString code = firstPreferredLanguageCode();
    for (const LocaleInfo& info : supportedLocales()) {
        if (info.id == code)
            return code;
    }
    return QStringLiteral("en");
}

void LocalizationManager::setLocale(const QString& code)
{
    emit localeAboutToChange(code);
    m_locale = code;
    m_defaults.setValue(storageKey, code);
    emit localeChanged(code);
}

QString LocalizationManager::t(const QString& key) const
{
    const LocalizationStrings::Table& table = m_table ? *m_table : LocalizationStrings::strings();
    QString result = key;
    const auto entry = table.constFind(key);
    if (entry != table.constEnd()) {
        if (auto text = entry->constFind(m_locale); text != entry->constEnd())
            result = *text;
        else if (auto english = entry->constFind(QStringLiteral("en")); english != entry->constEnd())
            result = *english;
    }
    result.replace(QStringLiteral("\\n"), QStringLiteral("\n"));
    return result;
}
