#pragma once

#include "Data/Models/TranscriptionRecord.h"
#include "Data/StoreFixture.h"

#include <QTimeZone>

#include <cstdlib>
#include <ctime>

// A store, a test clock fixed on Wednesday 1 April 2026 at 12:00 in Berlin (the week
// before holds the switch to summer time on Sunday 29 March, a 23-hour day), and
// helpers that add records of two users.
class UsageFixture : public StoreFixture {
protected:
    void SetUp() override
    {
        m_oldTz = qgetenv("TZ");
        qputenv("TZ", "Europe/Berlin");
        tzset();
        StoreFixture::SetUp();
        clock.setWallNow(local(kToday, 12));
    }
    void TearDown() override
    {
        StoreFixture::TearDown();
        if (m_oldTz.isNull())
            qunsetenv("TZ");
        else
            qputenv("TZ", m_oldTz);
        tzset();
    }

    static QDateTime local(QDate day, int hour, int minute = 0) { return QDateTime(day, QTime(hour, minute)); }

    void add(const QString& user, QDateTime created, qint64 words, qint64 durationMs, bool meeting = false)
    {
        auto record = TranscriptionRecord::make(user, QStringLiteral("t"), QStringLiteral("s"), std::nullopt,
                                                durationMs, words, std::nullopt, std::nullopt,
                                                QStringLiteral("completed"), std::nullopt, std::nullopt);
        record->setCreatedAt(created);
        record->setIsMeetingMode(meeting);
        context().insert(record);
    }

    static inline const QDate kToday{2026, 4, 1};
    static inline const QString kAlice = QStringLiteral("alice");
    static inline const QString kBob = QStringLiteral("bob");

private:
    QByteArray m_oldTz;
};
