/*
 * Resolves which language the interface speaks and turns dotted keys into text in it. The language
 * comes from the settings store, else from the system, and is cached in m_locale, which t() reads
 * on each lookup. setLocale() updates the cache and the store together, while shared() reloads the
 * cache when the standard store's generation moves.
 */
#include "Localization/LocalizationManager.h"

#include "Core/SystemLanguages.h"
#include "Core/UserDefaults.h"

#include <QCoreApplication>

#include <atomic>

// The shared manager follows the standard store: when another one is
// installed, the language is read again from it.
LocalizationManager& LocalizationManager::shared()
{
    // Taken before the instance reads its language, so a store installed between the two still
    // shows up as a changed generation below.
    static std::atomic<quint64> generation{UserDefaults::standardGeneration()};
    static LocalizationManager* instance = [] {
        auto* m = new LocalizationManager(nullptr, nullptr, nullptr);
        // The first call may come from another thread, and a QObject belongs to the thread that
        // creates it.
        if (auto* app = QCoreApplication::instance())
            m->moveToThread(app->thread());
        return m;
    }();
    const quint64 current = UserDefaults::standardGeneration();
    // exchange() hands the old number to one caller, so a single change of store causes one
    // reload.
    if (generation.exchange(current) != current)
        instance->m_locale = instance->storedOrSystemLocale();
    return *instance;
}

LocalizationManager::LocalizationManager(UserDefaults& defaults, const LocalizationStrings::Table* table,
                                         QObject* parent)
    : LocalizationManager(&defaults, table, parent)
{
}

// m_locale must stay declared after m_defaults, because storedOrSystemLocale() already reads the
// store pointer during initialisation.
LocalizationManager::LocalizationManager(UserDefaults* defaults, const LocalizationStrings::Table* table,
                                         QObject* parent)
    : QObject(parent)
    , m_defaults(defaults)
    , m_table(table)
    , m_locale(storedOrSystemLocale())
{
}

UserDefaults& LocalizationManager::defaults() const
{
    return m_defaults ? *m_defaults : UserDefaults::standard();
}

QString LocalizationManager::storedOrSystemLocale() const
{
    // A value of another type counts as no choice. The code is not compared with
    // supportedLocales(); t() falls back to English for one the table lacks.
    if (auto stored = defaults().string(storageKey); stored && defaults().value(storageKey).typeId() == QMetaType::QString)
        return *stored;
    return detectSystemLocale();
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
    // Listeners to the first signal still read the old locale(); those of localeChanged find both
    // the member and the store updated.
    emit localeAboutToChange(code);
    m_locale = code;
    defaults().setValue(storageKey, code);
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
