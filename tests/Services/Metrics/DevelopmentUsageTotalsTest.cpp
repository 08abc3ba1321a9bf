// The development service answers usage totals from the sessions it served:
// what the usage page shows for all recordings fits what was dictated.
#include "../ClientTestFixture.h"

#include "Services/Metrics/MetricsService.h"
#include "Services/Network/HttpTransport.h"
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

    // A recording transcribed from its file later counts too: one second of
    // 16 kHz 16-bit mono audio, the peer's answer of 5 words.
    const QByteArray boundary = "b0undary";
    QByteArray wav = "RIFF" + QByteArray(4, '\0') + "WAVEfmt " + QByteArray::fromHex("1000000001000100")
        + QByteArray::fromHex("803e0000") + QByteArray::fromHex("007d0000") + QByteArray::fromHex("02001000") + "data"
        + QByteArray(4, '\0') + QByteArray(32000, '\0');
    HttpRequest upload = HttpRequest::make("POST", QStringLiteral("/transcription/file"));
    upload.contentType = "multipart/form-data; boundary=" + boundary;
    upload.body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n"
        + "Content-Type: audio/wav\r\n\r\n" + wav + "\r\n--" + boundary + "--\r\n";
    upload.withHeader("Authorization", "Bearer " + bob.toUtf8());
    HttpTransport transport {QUrl(apiBase())};
    ASSERT_EQ(QCoro::waitFor(transport.send(upload)).statusCode, 200);
    const UserStats afterFile = totalsOf(bob);
    EXPECT_EQ(afterFile.totalSessions, 2);
    EXPECT_EQ(afterFile.totalDurationMs, 3000 + 1000);
    EXPECT_EQ(afterFile.totalWords, 10);
}

} // namespace
