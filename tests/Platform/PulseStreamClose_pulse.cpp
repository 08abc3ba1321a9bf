// Closing a stream, in whatever state it is, takes it off the test sound
// server within a second, and nothing of its owner runs after close(). The
// streams are counted on the server: its lists of source outputs and sink
// inputs, for this process's client.
#include "Platform/Audio/PcmSource.h"
#include "Platform/Audio/PulseAudioContext.h"
#include "Platform/Audio/PulsePlaybackOutput.h"
#include "Platform/Audio/PulseRecordStream.h"
#include "support/AudioTestSupport.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>

using AudioTestSupport::waitUntil;

namespace {

constexpr int generousMs = 10'000; // the test's own waits, on a loaded machine
constexpr int closeRuleMs = 1'000; // a closed stream is off the server by then

enum class Kind { Record, Playback };

// The server's streams of this process's client: source outputs (record) or
// sink inputs (playback). Asked on the process's own connection, so the
// answer comes after every request made on it before.
QList<PulseStreamInfo> ourStreams(PulseAudioContext& context, Kind kind)
{
    const QList<PulseStreamInfo> all
        = QCoro::waitFor(kind == Kind::Record ? context.sourceOutputs() : context.sinkInputs());
    QList<PulseStreamInfo> ours;
    for (const PulseStreamInfo& stream : all)
        if (stream.client == context.clientIndex())
            ours.append(stream);
    return ours;
}

// Whether the client's streams are all gone within `ms` from `since`.
bool goneWithin(PulseAudioContext& context, Kind kind, const QElapsedTimer& since, int ms)
{
    while (!ourStreams(context, kind).isEmpty()) {
        if (since.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

std::shared_ptr<PulseAudioContext> readyContext()
{
    auto context = PulseAudioContext::acquire();
    if (!QCoro::waitFor(context->waitReady()))
        return nullptr;
    return context;
}

// The server ends the stream as it would when its device went away.
void kill(PulseAudioContext& context, Kind kind, const PulseStreamInfo& stream)
{
    PulseLock lock(context);
    pa_operation* op = kind == Kind::Record
        ? pa_context_kill_source_output(context.rawContext(), stream.index, nullptr, nullptr)
        : pa_context_kill_sink_input(context.rawContext(), stream.index, nullptr, nullptr);
    if (op)
        pa_operation_unref(op);
}

} // namespace

TEST(PulseStreamClose, ARecordStreamLeavesTheServerWhateverItsState)
{
    auto context = readyContext();
    ASSERT_TRUE(context);
    const QString mic = QStringLiteral("testmic");

    struct Case {
        const char* state;
        // Brings the stream into the state and closes it there.
        std::function<void(PulseRecordStream&, const std::function<void()>& closeNow)> run;
    };
    auto open = [&](PulseRecordStream& stream, const QString& source, bool corked, std::atomic<int>* reads) {
        return stream.open(
            source, 48000, 1, [reads](const float*, std::size_t, int) { ++*reads; }, [reads] { ++*reads; }, corked);
    };
    std::atomic<int> reads {0};
    int failures = 0;
    // Made on the server, then closed.
    auto openReady = [&](PulseRecordStream& stream, bool corked, const std::function<void()>& closeNow) {
        ASSERT_EQ(open(stream, mic, corked, &reads), 0);
        ASSERT_TRUE(QCoro::waitFor(stream.waitReady()));
        ASSERT_EQ(ourStreams(*context, Kind::Record).size(), 1);
        closeNow();
    };
    const std::vector<Case> cases {
        {"being created",
            [&](PulseRecordStream& stream, const std::function<void()>& closeNow) {
                // The lock keeps the server's answer out until the stream is closed.
                PulseLock lock(*context);
                ASSERT_EQ(open(stream, mic, false, &reads), 0);
                closeNow();
            }},
        {"being created on a source the server refuses",
            [&](PulseRecordStream& stream, const std::function<void()>& closeNow) {
                PulseLock lock(*context);
                ASSERT_EQ(open(stream, QStringLiteral("no-such-source"), false, &reads), 0);
                closeNow();
            }},
        {"recording", [&](PulseRecordStream& stream, const std::function<void()>& closeNow) {
             openReady(stream, false, closeNow);
         }},
        {"corked", [&](PulseRecordStream& stream, const std::function<void()>& closeNow) {
             openReady(stream, true, closeNow);
         }},
        {"failed (killed by the server)",
            [&](PulseRecordStream& stream, const std::function<void()>& closeNow) {
                ASSERT_EQ(open(stream, mic, false, &reads), 0);
                ASSERT_TRUE(QCoro::waitFor(stream.waitReady()));
                const auto streams = ourStreams(*context, Kind::Record);
                ASSERT_EQ(streams.size(), 1);
                kill(*context, Kind::Record, streams.first());
                ASSERT_TRUE(waitUntil([&] { return failures == 1; }, generousMs));
                closeNow();
            }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        reads = 0;
        failures = 0;
        auto stream = std::make_unique<PulseRecordStream>(context);
        stream->setFailureHandler([&failures](bool) { ++failures; });
        QElapsedTimer sinceClose;
        int readsAtClose = 0;
        int failuresAtClose = 0;
        c.run(*stream, [&] {
            stream->close();
            sinceClose.start();
            readsAtClose = reads;
            failuresAtClose = failures;
        });
        ASSERT_TRUE(sinceClose.isValid());
        // Callers destroy the stream right after closing it.
        stream.reset();
        EXPECT_TRUE(goneWithin(*context, Kind::Record, sinceClose, closeRuleMs));
        EXPECT_TRUE(goneWithin(*context, Kind::Record, sinceClose, generousMs)) << "the stream stays on the server";
        QCoreApplication::processEvents();
        EXPECT_EQ(reads, readsAtClose) << "a handler ran after close()";
        EXPECT_EQ(failures, failuresAtClose) << "a handler ran after close()";
    }
}

TEST(PulseStreamClose, APlaybackStreamLeavesTheServerWhateverItsState)
{
    auto context = readyContext();
    ASSERT_TRUE(context);
    const auto sound = [](int seconds) {
        return std::make_shared<MemoryPcmSource>(AudioTestSupport::toneS16(440, 16000, 16000 * seconds, 0.1));
    };
    const auto playing = [&]() -> std::optional<PulseStreamInfo> {
        std::optional<PulseStreamInfo> found;
        waitUntil(
            [&] {
                const auto streams = ourStreams(*context, Kind::Playback);
                if (streams.size() == 1)
                    found = streams.first();
                return found.has_value();
            },
            generousMs);
        return found;
    };

    struct Case {
        const char* state;
        int seconds; // of the sound
        // Brings the output into the state and stops it there.
        std::function<void(PulsePlaybackOutput&, const std::function<void()>& closeNow)> run;
    };
    const std::vector<Case> cases {
        {"being created", 10,
            [&](PulsePlaybackOutput& output, const std::function<void()>& closeNow) {
                PulseLock lock(*context);
                output.play();
                closeNow();
            }},
        {"playing", 10,
            [&](PulsePlaybackOutput& output, const std::function<void()>& closeNow) {
                output.play();
                ASSERT_TRUE(playing());
                closeNow();
            }},
        {"corked", 10,
            [&](PulsePlaybackOutput& output, const std::function<void()>& closeNow) {
                output.play();
                ASSERT_TRUE(playing());
                output.pause();
                closeNow();
            }},
        {"draining", 1,
            // A second fits the server's buffer: all is handed over at once
            // and the drain waits until it has played.
            [&](PulsePlaybackOutput& output, const std::function<void()>& closeNow) {
                output.play();
                ASSERT_TRUE(playing());
                ASSERT_TRUE(waitUntil([&] { return output.currentTime() > 0.2; }, generousMs));
                closeNow();
            }},
        {"failed (killed by the server)", 10,
            [&](PulsePlaybackOutput& output, const std::function<void()>& closeNow) {
                output.play();
                const auto stream = playing();
                ASSERT_TRUE(stream);
                kill(*context, Kind::Playback, *stream);
                ASSERT_TRUE(waitUntil([&] { return ourStreams(*context, Kind::Playback).isEmpty(); }, generousMs));
                closeNow();
            }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        auto output = std::make_unique<PulsePlaybackOutput>();
        QString error;
        ASSERT_TRUE(output->loadSource(sound(c.seconds), 16000, 1, &error));
        int finished = 0;
        QObject::connect(output.get(), &AudioPlaybackOutput::finished, [&finished] { ++finished; });
        QElapsedTimer sinceClose;
        c.run(*output, [&] {
            output->stop();
            sinceClose.start();
        });
        ASSERT_TRUE(sinceClose.isValid());
        EXPECT_TRUE(goneWithin(*context, Kind::Playback, sinceClose, closeRuleMs));
        EXPECT_TRUE(goneWithin(*context, Kind::Playback, sinceClose, generousMs)) << "the stream stays on the server";
        // A drain that was pending never reports an end.
        if (c.seconds == 1) {
            EXPECT_FALSE(waitUntil([&] { return finished > 0; }, 2000));
        }
        EXPECT_EQ(finished, 0);
        output.reset();
    }
}

// A sound played to its end lets go of its stream without being stopped, and
// plays again from the start.
TEST(PulseStreamClose, PlaybackPlayedToItsEndLeavesTheServer)
{
    auto context = readyContext();
    ASSERT_TRUE(context);
    PulsePlaybackOutput output;
    QString error;
    ASSERT_TRUE(output.loadSource(
        std::make_shared<MemoryPcmSource>(AudioTestSupport::toneS16(440, 16000, 4000, 0.1)), 16000, 1, &error));
    QSignalSpy finished(&output, &AudioPlaybackOutput::finished);
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        output.play();
        ASSERT_TRUE(waitUntil([&] { return finished.count() == round; }, generousMs));
        QElapsedTimer sinceEnd;
        sinceEnd.start();
        EXPECT_TRUE(goneWithin(*context, Kind::Playback, sinceEnd, closeRuleMs));
        EXPECT_FALSE(output.isPlaying());
        EXPECT_DOUBLE_EQ(output.currentTime(), output.duration());
    }
}

// A stream closed while the server is still making it outlives neither its
// connection being closed (the last user let it go) nor the server dying.
TEST(PulseStreamClose, AStreamClosedWhileBeingMadeGoesWithItsConnection)
{
    std::weak_ptr<PulseAudioContext> first;
    uint32_t firstClient = 0;
    {
        auto context = readyContext();
        ASSERT_TRUE(context);
        first = context;
        firstClient = context->clientIndex();
        PulseRecordStream stream(context);
        PulseLock lock(*context);
        ASSERT_EQ(stream.open(QStringLiteral("testmic"), 48000, 1, {}, {}), 0);
        stream.close();
    }
    ASSERT_TRUE(first.expired()) << "the test meant to drop the last user of the connection";
    auto context = readyContext();
    ASSERT_TRUE(context);
    QElapsedTimer since;
    since.start();
    const auto firstClientsStreams = [&] {
        const auto all = QCoro::waitFor(context->sourceOutputs());
        return std::count_if(all.begin(), all.end(), [&](const PulseStreamInfo& s) { return s.client == firstClient; });
    };
    EXPECT_TRUE(waitUntil([&] { return firstClientsStreams() == 0; }, generousMs));

    // The server freezes with the stream's creation unanswered, and dies.
    AudioTestSupport::TestPulseDaemon daemon;
    {
        PulseRecordStream stream(context);
        PulseLock lock(*context);
        ASSERT_TRUE(AudioTestSupport::TestPulseDaemon::pause());
        ASSERT_EQ(stream.open(QStringLiteral("testmic"), 48000, 1, {}, {}), 0);
        stream.close();
    }
    ASSERT_TRUE(AudioTestSupport::TestPulseDaemon::kill());
    EXPECT_TRUE(waitUntil([&] { return context->isFailed(); }, generousMs));
    context.reset();
    ASSERT_TRUE(AudioTestSupport::TestPulseDaemon::start());
    auto fresh = readyContext();
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(ourStreams(*fresh, Kind::Record).isEmpty());
}
