#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

// The interface string table: key -> (interface language code -> text).
class LocalizationStrings {
public:
    using Table = QHash<QString, QHash<QString, QString>>;

    // The table of the compiled-in resource ":/Localization/Localizations.json",
    // loaded once (thread-safe). Empty when the resource is missing or does
    // not decode.
    static const Table& strings();

    // Decodes the JSON form; an empty table when it is not an object of
    // objects of texts.
    static Table parse(const QByteArray& json);

    static inline const QString resourcePath = QStringLiteral(":/Localization/Localizations.json");
};
