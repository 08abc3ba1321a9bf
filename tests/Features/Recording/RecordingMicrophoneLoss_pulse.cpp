// A dictation on the real microphone service of the test sound server, whose
// server dies under the running capture and comes back.
#include "RecordingRunFixture.h"
#include "RecordingTestSupport.h"

#include <gtest/gtest.h>

namespace {

using namespace AudioTestSupport;

class RecordingMicrophoneLossTest : public RecordingRunFixture {
protected:
    void SetUp() override
    {
        RecordingRunFixture::SetUp();
        recordFromTheSoundServer();
    }

    // Starts a run and waits, with the clock held, until the test microphone's
    // sound has reached it, so that the first-chunk watchdog stays quiet.
    void startRunHearing(MicFeeder& feeder)
    {
        ASSERT_TRUE(feeder.isOpen());
        store->send(A::startRecording());
        ASSERT_TRUE(pump([&] { return handler->audioFirstChunkReceivedAt.has_value(); }, 8000, 0ms));
        ASSERT_TRUE(pump([&] { return seen<A::SessionStarted>(); }, 8000, 0ms));
        ASSERT_TRUE(pump([&] { return handler->observedAudioChunks >= 5; }, 8000, 0ms));
        // The start task settles for 0.1 s after the session request.
        clock.advance(100ms);
        ASSERT_TRUE(
            pump([&] { return handler->startRecordingTask && handler->startRecordingTask->isFinished(); }, 5000, 0ms));
    }
};

TEST_F(RecordingMicrophoneLossTest, ASoundServerThatDiesMidRunEndsTheRunAsACaptureFailureAndKeepsTheAudio)
{
    TestPulseDaemon daemon; // leaves a running server for the tests that follow
    QString runId;
    QString backupId;
    {
        MicFeeder feeder(toneS16(440.0, 48000, 48000 * 10));
        startRunHearing(feeder);
        runId = *handler->recordingRunId;
        backupId = handler->audioFileWriter->recordingId();
    } // the pipe is closed before its reader goes away
    ASSERT_TRUE(daemon.kill());
    ASSERT_TRUE(pump([&] { return seen<A::AudioCaptureFailed>(); }, 10000, 0ms));
    EXPECT_TRUE(first<A::AudioCaptureFailed>()->message.startsWith(
        QStringLiteral("Microphone lost.")));
    EXPECT_FALSE(microphone->isCapturing());
    const QString log = logText();
    EXPECT_TRUE(log.contains(QStringLiteral("❌ Audio input stream ended by the sound server while capturing")));
    EXPECT_TRUE(log.contains(QStringLiteral("🧯 Aborting recording: the microphone stopped delivering audio")));
    EXPECT_TRUE(
        log.contains(QStringLiteral("🏁 Recording END [run=") + runId + QStringLiteral("] reason=audio_capture_lost ")));

    // Every chunk the run saw is kept for the pending queue.
    const auto pending = AudioFileWriter::readMetadata(backupId);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->reason, QStringLiteral("audio_capture_lost"));
    EXPECT_EQ(pending->chunkCount, handler->observedAudioChunks);
    EXPECT_GE(pending->chunkCount, 5);

    ASSERT_TRUE(pump([&] { return seen<A::Reset>() && store->activeTaskCount() == 0; }, 8000, 50ms));
    EXPECT_EQ(store->state().status, RecordingState::Status::idle());

    // The server is back: the next dictation records and completes.
    ASSERT_TRUE(daemon.start());
    actions.clear();
    MicFeeder feeder(toneS16(440.0, 48000, 48000 * 10));
    startRunHearing(feeder);
    stopAndFinish();
    EXPECT_FALSE(seen<A::AudioCaptureFailed>());
}

} // namespace
