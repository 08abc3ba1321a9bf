// The development service answers usage totals from the sessions it served:
// what the usage page shows for all recordings fits what was dictated.
#include "../ClientTestFixture.h"

#include "Services/Metrics/MetricsService.h"
#include "support/DevelopmentPeers.h"
#include "support/FakeAuthPeer.h"
#include "support/FakePendingPeer.h"
#include "support/FakeTranscriptionPeer.h"

#include <QJsonDocument>
#include <QTest>
#include <QWebSocket>

namespace {

const QDateTime kNow = QDateTime(QDate(2026, 3, 20), QTime(12, 0), Qt::UTC);

class DevelopmentUsageTotalsTest : public ClientTestFixture {
protected:
    void SetUp() override
    {
        ClientTestFixture::SetUp();
        clock.setWallNow(kNow);
        installDevelopmentPeers(service);
        accounts = service.findChild<FakeAuthPeer*>();
        ASSERT_TRUE(accounts);
    }

    QString sessionOf(const QString& userId)
    {
        return accounts->issueSession(FakeAuthPeer::Account {userId, std::nullopt, std::nullopt, true}).accessToken;
    }

    // One live dictation as the client streams it: the session's start, the
    // microphone's audio in 100 ms chunks, its end; waits for the session's end.
    void dictate(const QString& token, qint64 audioMs)
    {
        QWebSocket socket;
        QStringList received;
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [&](const QString& text) { received << text; });
        socket.open(QUrl(QStringLiteral("wss://") + service.host() + FakeTranscriptionPeer::livePath
            + QStringLiteral("?token=") + token));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !received.isEmpty(); }, 10'000));
        const auto send = [&](const QJsonObject& object) {
            socket.sendTextMessage(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
        };
        send({{QStringLiteral("type"), QStringLiteral("start_session")}});
        for (qint64 sent = 0; sent < audioMs; sent += 100) {
            const QByteArray chunk(3200, '\x01');
            send({{QStringLiteral("type"), QStringLiteral("audio_chunk")},
                {QStringLiteral("data"),
                    QJsonObject {{QStringLiteral("audio"), QString::fromLatin1(chunk.toBase64())},
                        {QStringLiteral("source"), QStringLiteral("microphone")}}}});
        }
        send({{QStringLiteral("type"), QStringLiteral("end_session")}});
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return !received.isEmpty() && received.last().contains(QLatin1String("session_ended")); }, 10'000));
        socket.close();
    }

    UserStats totalsOf(const QString& token, std::optional<QString> period = std::nullopt)
    {
        tokens->setAccessToken(token);
        MetricsService metrics(tokens, MetricsService::Config {apiBase()});
        return QCoro::waitFor(metrics.fetchUserStats(period));
    }

    FakeAuthPeer* accounts = nullptr;
};

TEST_F(DevelopmentUsageTotalsTest, TotalsCountTheSessionsServedToTheAskingAccount)
{
    const QString ada = sessionOf(QStringLiteral("user-ada"));
    const QString bob = sessionOf(QStringLiteral("user-bob"));
    // The default live session answers "Hello from the development service.": 5 words.
    dictate(ada, 1500);
    dictate(ada, 500);
    dictate(bob, 3000);

    UserStats expected;
    expected.totalSessions = 2;
    expected.totalDurationMs = 2000;
    expected.totalWords = 10;
    expected.thisWeekSessions = 2;
    expected.thisWeekDurationMs = 2000;
    expected.thisWeekWords = 10;
    expected.averageWordsPerSession = 5.0;
    expected.averageDurationMs = 1000.0;
    EXPECT_EQ(totalsOf(ada), expected);
    EXPECT_EQ(totalsOf(ada, QStringLiteral("today")), expected);
    EXPECT_EQ(totalsOf(bob).totalDurationMs, 3000);

    // A week later the sessions are out of the week, in the month.
    clock.setWallNow(kNow.addDays(8));
    EXPECT_EQ(totalsOf(ada, QStringLiteral("week")).totalSessions, 0);
    EXPECT_EQ(totalsOf(ada, QStringLiteral("month")).totalWords, 10);
    EXPECT_EQ(totalsOf(ada).thisWeekSessions, 0);

    // A custom range reads the same records from the list.
    tokens->setAccessToken(ada);
    MetricsService metrics(tokens, MetricsService::Config {apiBase()});
    const UserStats range = QCoro::waitFor(metrics.fetchUserStatsCustomRange(kNow.addDays(-1), kNow.addDays(1)));
    EXPECT_EQ(range.totalSessions, 2);
    EXPECT_EQ(range.totalWords, 10);

    // An unknown token sees nothing.
    EXPECT_EQ(totalsOf(QStringLiteral("not-a-token")).totalSessions, 0);
}

} // namespace
