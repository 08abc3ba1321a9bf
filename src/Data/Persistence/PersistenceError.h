#pragma once

#include <QString>

#include <stdexcept>

// Error thrown by the store: opening or creating the store file, schema upgrades,
// fetches, counts and saves. `domain` names the layer that failed ("ModelContainer",
// "ModelContext", "SQLiteHelper"), `code` is its numeric code (an SQLite result code
// where one is known, else 0).
class PersistenceError : public std::runtime_error {
public:
    PersistenceError(QString domain, qint64 code, const QString& description)
        : std::runtime_error(description.toStdString())
        , m_domain(std::move(domain))
        , m_code(code)
        , m_description(description)
    {
    }

    const QString& domain() const { return m_domain; }
    qint64 code() const { return m_code; }
    const QString& description() const { return m_description; }

private:
    QString m_domain;
    qint64 m_code;
    QString m_description;
};
