#pragma once

#include <QByteArray>
#include <QJsonValue>

// The signed-in user's usage totals, overall and for the last seven days.
struct UserStats {
    qint64 totalSessions = 0;
    qint64 totalDurationMs = 0;
    qint64 totalWords = 0;
    qint64 thisWeekSessions = 0;
    qint64 thisWeekDurationMs = 0;
    qint64 thisWeekWords = 0;
    double averageWordsPerSession = 0;
    double averageDurationMs = 0;

    // Strict read (all eight keys required); throws JsonReadError.
    static UserStats read(const QJsonValue& value);
    // The same eight keys in the same order.
    QByteArray toJson() const;

    friend bool operator==(const UserStats&, const UserStats&) = default;
};
