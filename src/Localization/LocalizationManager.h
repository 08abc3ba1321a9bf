#pragma once

#include "Localization/LocalizationStrings.h"

#include <QList>
#include <QObject>
#include <QString>

class UserDefaults;

// The interface language and the lookup of interface texts by dotted key.
// The choice is remembered under "murmelo-interface-locale"; without one the
// system language is used when it is one of the ten interface languages.
class LocalizationManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString locale READ locale WRITE setLocale NOTIFY localeChanged)
public:
    struct LocaleInfo {
        QString id;
        QString nativeName;
        friend bool operator==(const LocaleInfo&, const LocaleInfo&) = default;
    };

    static inline const QString storageKey = QStringLiteral("murmelo-interface-locale");

    static LocalizationManager& shared();

    // A manager over the given store and string table (tests); a null table
    // means the compiled-in one.
    LocalizationManager(UserDefaults& defaults, const LocalizationStrings::Table* table = nullptr,
                        QObject* parent = nullptr);

    static const QList<LocaleInfo>& supportedLocales();
    static QString detectSystemLocale();

    QString locale() const { return m_locale; }
    void setLocale(const QString& code);

    // The text for key in the current language, else English, else the key;
    // every backslash-n becomes a line break.
    QString t(const QString& key) const;

signals:
    void localeAboutToChange(const QString& code);
    void localeChanged(const QString& code);

private:
    // defaults null: the standard store, whichever is installed at the time.
    LocalizationManager(UserDefaults* defaults, const LocalizationStrings::Table* table, QObject* parent);
    UserDefaults& defaults() const;
    QString storedOrSystemLocale() const;

    UserDefaults* m_defaults;
    const LocalizationStrings::Table* m_table;
    QString m_locale;
};

