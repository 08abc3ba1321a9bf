#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>
#include <vector>

// An alternative text of a history record: the text before and after a
// re-transcription, or the result of an AI prompt. JSON keys "label", "text"
// (required), then "prompt", "modelUsed", "tokensUsed" (written only when present).
struct PersistedTextVersion {
    QString label;
    QString text;
    std::optional<QString> prompt;
    std::optional<QString> modelUsed;
    std::optional<qint64> tokensUsed;

    bool operator==(const PersistedTextVersion&) const = default;

    QByteArray toJson() const;
    static std::optional<PersistedTextVersion> fromJson(const QJsonObject& object);

    static QByteArray encodeList(const std::vector<PersistedTextVersion>& versions);
    // The whole array or nothing: one bad element fails the list.
    static std::optional<std::vector<PersistedTextVersion>> decodeList(const QByteArray& json);
};
