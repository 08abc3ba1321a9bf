/*
 * Turns service answers into presets and test results, and those back into JSON. Reading goes
 * through a strict field reader that is given the key conversion, so the code asks for camel-case
 * names whichever of the two spellings the service sends.
 */
#include "Services/Commands/CommandPreset.h"

#include "Services/Network/JsonFieldReader.h"

QString convertFromSnakeCase(const QString& key)
{
    qsizetype first = 0;
    while (first < key.size() && key.at(first) == QLatin1Char('_'))
        ++first;
    // An empty key or one made of underscores alone is returned as it is. Past this point a
    // non-underscore character exists, which is what stops the backward loop below.
    if (first == key.size())
        return key;
    qsizetype last = key.size() - 1;
    while (key.at(last) == QLatin1Char('_'))
        --last;
    const QString middle = key.mid(first, last - first + 1);
    const QStringList pieces = middle.split(QLatin1Char('_'), Qt::SkipEmptyParts);
    // A single piece is returned untouched; lower-casing it would turn "triggerPhrase" into
    // "triggerphrase" and the field would not be found.
    if (pieces.size() == 1)
        return key;
    QString joined = pieces.first().toLower();
    for (qsizetype i = 1; i < pieces.size(); ++i)
        joined += pieces.at(i).left(1).toUpper() + pieces.at(i).mid(1).toLower();
    // For "_sort__ORDER_" first is 1 and last is 11, the pieces are "sort" and "ORDER", and the
    // result is "_sortOrder_".
    return key.left(first) + joined + key.mid(last + 1);
}

CommandPreset CommandPreset::read(const QJsonValue& value)
{
    const JsonFieldReader reader(value, convertFromSnakeCase);
    CommandPreset preset;
    preset.id = reader.string(QStringLiteral("id"));
    preset.name = reader.string(QStringLiteral("name"));
    preset.triggerPhrase = reader.string(QStringLiteral("triggerPhrase"));
    preset.prompt = reader.string(QStringLiteral("prompt"));
    preset.modelPreference = reader.string(QStringLiteral("modelPreference"));
    preset.isActive = reader.boolean(QStringLiteral("isActive"));
    preset.isSystem = reader.boolean(QStringLiteral("isSystem"));
    preset.sortOrder = reader.integer(QStringLiteral("sortOrder"));
    return preset;
}

// These keys have no underscores, so read() accepts this object again.
QJsonObject CommandPreset::toJson() const
{
    return QJsonObject {
        {QStringLiteral("id"), id},
        {QStringLiteral("name"), name},
        {QStringLiteral("triggerPhrase"), triggerPhrase},
        {QStringLiteral("prompt"), prompt},
        {QStringLiteral("modelPreference"), modelPreference},
        {QStringLiteral("isActive"), isActive},
        {QStringLiteral("isSystem"), isSystem},
        {QStringLiteral("sortOrder"), sortOrder},
    };
}

// Hashes the same fields that the defaulted equality compares; a hashed field left out of the
// comparison would let equal presets hash differently.
size_t qHash(const CommandPreset& p, size_t seed)
{
    return qHashMulti(
        seed, p.id, p.name, p.triggerPhrase, p.prompt, p.modelPreference, p.isActive, p.isSystem, p.sortOrder);
}

CommandTestResult CommandTestResult::read(const QJsonValue& value)
{
    const JsonFieldReader reader(value, convertFromSnakeCase);
    CommandTestResult result;
    result.processedText = reader.string(QStringLiteral("processedText"));
    result.modelUsed = reader.string(QStringLiteral("modelUsed"));
    result.inputTokens = reader.integer(QStringLiteral("inputTokens"));
    result.outputTokens = reader.integer(QStringLiteral("outputTokens"));
    return result;
}

QJsonObject CommandTestResult::toJson() const
{
    return QJsonObject {
        {QStringLiteral("processedText"), processedText},
        {QStringLiteral("modelUsed"), modelUsed},
        {QStringLiteral("inputTokens"), inputTokens},
        {QStringLiteral("outputTokens"), outputTokens},
    };
}
