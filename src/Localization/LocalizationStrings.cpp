/*
 * Loads the interface texts from a JSON resource on first use and keeps them for the whole run.
 * strings() reads the bytes and hands them to parse(), which builds the nested hash.
 */
#include "Localization/LocalizationStrings.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

const LocalizationStrings::Table& LocalizationStrings::strings()
{
    static const Table table = [] {
        // The resource lives in a static library: register it explicitly so
        // the linker keeps it.
        Q_INIT_RESOURCE(Localization);
        QFile file(resourcePath);
        // The empty table is cached too: there is no second attempt, and LocalizationManager::t()
        // then returns its keys.
        if (!file.open(QIODevice::ReadOnly))
            return Table();
        return parse(file.readAll());
    }();
    return table;
}

LocalizationStrings::Table LocalizationStrings::parse(const QByteArray& json)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return {};
    Table table;
    const QJsonObject root = doc.object();
    for (auto it = root.begin(); it != root.end(); ++it) {
        if (!it.value().isObject())
            return {};
        QHash<QString, QString> texts;
        const QJsonObject entry = it.value().toObject();
        for (auto t = entry.begin(); t != entry.end(); ++t) {
            // One text that is not a string rejects the whole table, not just its entry.
            if (!t.value().isString())
                return {};
            texts.insert(t.key(), t.value().toString());
        }
        table.insert(it.key(), texts);
    }
    return table;
}
