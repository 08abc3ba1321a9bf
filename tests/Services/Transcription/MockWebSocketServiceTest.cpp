/*
 * Plays the scripted transcription session of MockWebSocketService against a clock that moves only
 * when a test advances it. start() connects the mock and runs a reader that moves each message
 * from the channel into messages, where the tests count them and look at them by position.
 * Advancing the clock makes a wait in the script due, and spin() then lets the resumed coroutines
 * and the reader run. A test therefore advances first, spins next and checks last.
 */
#include "Async/Clock.h"
#include "Async/TaskHandle.h"
#include "Services/Transcription/MockWebSocketService.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

class MockWebSocketServiceTest : public ::testing::Test {
protected:
    void SetUp() override { Clock::setShared(&clock); }
    void TearDown() override
    {
        if (channel)
            channel->terminate(); // lets the reader end while the fixture exists
        // The reader writes to messages and finished, so it has to run to its end before the
        // fixture's members are destroyed.
        spin();
        Clock::setShared(nullptr);
    }
    // One pass may not be enough, since a resumed coroutine can post the event that resumes the
    // next one.
    static void spin()
    {
        for (int i = 0; i < 10; ++i)
            QCoreApplication::processEvents();
    }
    static MockWebSocketService::MockConfig config()
    {
        // The six numbers are seconds, in the order the tests advance through them: connecting,
        // session start, first partial, next partial, final text, session end.
        return {0.5, 1.0, 0.5, 1.0, 2.0, 0.5, {QStringLiteral("one"), QStringLiteral("one two")},
                QStringLiteral("one  two   three"), QStringLiteral("en"), false, false, std::nullopt, std::nullopt,
                std::nullopt};
    }
    // Connects and starts reading; every message lands in messages.
    void start(MockWebSocketService& mock)
    {
        TaskHandle::start([&mock](CancellationToken) -> QCoro::Task<void> { co_await mock.connect(); });
        // Matches the 0.5 s connection wait in config(); with less, connect() would still be
        // pending at the check below.
        clock.advance(500ms);
        ASSERT_TRUE(mock.isConnected());
        channel.emplace(mock.receiveMessages());
        reader = TaskHandle::start([this](CancellationToken) -> QCoro::Task<void> {
            while (auto message = co_await channel->next())
                messages.push_back(std::move(*message));
            finished = true;
        });
    }
    // Runs an operation that needs no clock; the WebSocketError it threw, if any.
    static std::optional<WebSocketError> errorOf(std::function<QCoro::Task<void>()> operation)
    {
        std::optional<WebSocketError> error;
        bool done = false;
        TaskHandle::start([&](CancellationToken) -> QCoro::Task<void> {
            try {
                co_await operation();
            } catch (const WebSocketError& e) {
                error = e;
            }
            done = true;
        });
        for (int i = 0; i < 100 && !done; ++i)
            QCoreApplication::processEvents();
        EXPECT_TRUE(done);
        return error;
    }
    template <typename T>
    int count() const
    {
        return int(std::count_if(messages.begin(), messages.end(),
                                 [](const ServerMessage& m) { return std::holds_alternative<T>(m); }));
    }

    TestClock clock;
    std::optional<Channel<ServerMessage>> channel;
    TaskHandle reader;
    std::vector<ServerMessage> messages;
    bool finished = false;
};

TEST_F(MockWebSocketServiceTest, PlaysTheScriptAroundTheSessionEnd)
{
    MockWebSocketService mock(config());
    EXPECT_EQ(errorOf([&] { return mock.sendAudio(AudioChunk()); })->kind(), WebSocketError::notConnected);
    start(mock);
    // Audio before the script has started the session is refused, even after startSession.
    EXPECT_FALSE(errorOf([&] {
        return mock.startSession(QStringList(), std::nullopt, std::nullopt, std::nullopt, false, std::nullopt,
                                 std::nullopt);
    }));
    // startSession() succeeded, but the session becomes active only when the script reaches
    // SessionStarted, 1 s after the connection.
    EXPECT_EQ(errorOf([&] { return mock.sendAudio(AudioChunk()); })->kind(), WebSocketError::notConnected);

    clock.advance(1s);
    spin();
    ASSERT_EQ(count<ServerMessages::SessionStarted>(), 1);
    EXPECT_TRUE(std::get<ServerMessages::SessionStarted>(messages[0]).sessionId.startsWith("mock_session_"));
    EXPECT_TRUE(mock.isSessionActive());
    clock.advance(500ms);
    clock.advance(1s);
    spin();
    EXPECT_EQ(count<ServerMessages::PartialTranscript>(), 2);
    // Index 2 is the second partial: SessionStarted is at 0 and the first partial at 1.
    EXPECT_FLOAT_EQ(std::get<ServerMessages::PartialTranscript>(messages[2]).confidence, 0.75f);
    clock.advance(10s); // the session runs until it is ended
    spin();
    EXPECT_EQ(count<ServerMessages::FinalTranscript>(), 0);

    TaskHandle::start([&](CancellationToken) -> QCoro::Task<void> { co_await mock.endSession(); });
    clock.advance(100ms);
    clock.advance(2s);
    spin();
    ASSERT_EQ(count<ServerMessages::FinalTranscript>(), 1);
    // This refers into messages, so use it before the next spin(), which appends SessionEnded and
    // may move the elements.
    const auto& final = std::get<ServerMessages::FinalTranscript>(messages.back()).result;
    // Runs of spaces count as one separator: "one  two   three" has 3 words.
    EXPECT_EQ(final.wordCount, 3);
    EXPECT_EQ(final.language, QStringLiteral("en"));
    EXPECT_EQ(mock.bestAvailableText(), QStringLiteral("one  two   three"));
    clock.advance(500ms);
    spin();
    EXPECT_EQ(count<ServerMessages::SessionEnded>(), 1);
    EXPECT_TRUE(finished);
}

TEST_F(MockWebSocketServiceTest, InjectedErrorsStopTheScript)
{
    auto c = config();
    // Both errors are due after the first partial, and one does not suppress the other.
    c.emitNoSessionErrorAfterPartialIndex = 0;
    c.emitTranscriptionErrorAfterPartialIndex = 0;
    c.emitSttUnavailableAfterPartialIndex = 5; // beyond the last partial: never fires
    MockWebSocketService mock(c);
    start(mock);
    clock.advance(1s);
    clock.advance(500ms);
    clock.advance(30s);
    spin();
    // SessionStarted, the first partial and the two errors make 4. The second partial is missing
    // although 30 s have passed, so the script has stopped.
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(std::get<ServerMessages::Error>(messages[2]).error.code(), QStringLiteral("NO_SESSION"));
    EXPECT_EQ(std::get<ServerMessages::Error>(messages[3]).error.code(), QStringLiteral("TRANSCRIPTION_ERROR"));
    EXPECT_FALSE(finished); // the stream stays open

    mock.disconnect();
    spin();
    EXPECT_TRUE(finished);
    EXPECT_FALSE(mock.isConnected());
}

TEST_F(MockWebSocketServiceTest, EndingDuringPartialsSkipsTheRest)
{
    MockWebSocketService mock(config());
    start(mock);
    clock.advance(1s);
    clock.advance(500ms); // first partial
    TaskHandle::start([&](CancellationToken) -> QCoro::Task<void> { co_await mock.endSession(); });
    // Covers the 1 s wait for the second partial, which was already running when the end was
    // requested; the final text and the session end follow with their usual waits.
    clock.advance(1s);
    clock.advance(2s);
    clock.advance(500ms);
    spin();
    EXPECT_EQ(count<ServerMessages::PartialTranscript>(), 1);
    EXPECT_EQ(count<ServerMessages::FinalTranscript>(), 1);
    EXPECT_EQ(count<ServerMessages::SessionEnded>(), 1);
}

TEST_F(MockWebSocketServiceTest, FailuresOnRequest)
{
    auto c = config();
    c.shouldFailConnection = true;
    MockWebSocketService failing(c);
    // As errorOf() leaves the clock alone, this also shows that the failure comes without the 0.5
    // s connection wait.
    EXPECT_EQ(errorOf([&] { return failing.connect(); })->errorDescription(),
              QStringLiteral("Connection failed: Simulated connection failure"));

    c = config();
    c.shouldFailSessionStart = true;
    MockWebSocketService mock(c);
    start(mock);
    EXPECT_EQ(errorOf([&] {
                  return mock.startSession(QStringList(), std::nullopt, std::nullopt, std::nullopt, false,
                                           std::nullopt, std::nullopt);
              })->kind(),
              WebSocketError::sessionStartFailed);
    // The call itself throws; nothing is awaited.
    EXPECT_THROW(MockWebSocketService::delay(-1), std::invalid_argument);
}

} // namespace
