#pragma once

#include <QHashFunctions>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <limits>

// One voice command as the service keeps it: a trigger phrase and the
// instruction applied to the dictated text when the phrase is heard.
struct CommandPreset {
    QString id;
    QString name;
    QString triggerPhrase;
    QString prompt;
    QString modelPreference;
    bool isActive = false;
    bool isSystem = false;
    qint64 sortOrder = 0;

    // A blank prompt marks a free-form preset.
    bool isFreeForm() const { return prompt.trimmed().isEmpty(); }

    // Strict read of a service answer (keys in snake or lower camel case);
    // throws JsonReadError.
    static CommandPreset read(const QJsonValue& value);
    // Written with the field names as keys.
    QJsonObject toJson() const;

    friend bool operator==(const CommandPreset&, const CommandPreset&) = default;
};

size_t qHash(const CommandPreset& preset, size_t seed = 0);

// The answer of trying a command or processing a text.
struct CommandTestResult {
    QString processedText;
    QString modelUsed;
    qint64 inputTokens = 0;
    qint64 outputTokens = 0;

    // Saturates instead of overflowing on absurd counts.
    qint64 totalTokens() const
    {
        qint64 sum = 0;
        if (__builtin_add_overflow(inputTokens, outputTokens, &sum))
            return outputTokens > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
        return sum;
    }

    static CommandTestResult read(const QJsonValue& value);
    QJsonObject toJson() const;

    friend bool operator==(const CommandTestResult&, const CommandTestResult&) = default;
};

// "trigger_phrase" -> "triggerPhrase"; a key without underscores is kept, so
// keys already in lower camel case match too. Leading and trailing
// underscores stay.
QString convertFromSnakeCase(const QString& key);
