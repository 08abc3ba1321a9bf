/*
 * Checks that audio read piece by piece gives the same bytes as audio built whole in memory.
 * Samples are written to files or held in a probe source, a PCM source serves ranges of them, and
 * a body device puts head, audio and tail in a row for a reader that drains it on the main thread.
 * Blocks are fetched on workers, so the tests keep the event loop turning while they wait. The
 * last test reads recordings straight from the mixing source, where the metadata decides whether
 * system audio is added.
 */
#include "PendingAudioFixture.h"

#include "Async/MainThread.h"
#include "Services/Network/StreamedBodyDevice.h"
#include "Services/PendingQueue/MixedPcmSource.h"
#include "Services/PendingQueue/PendingAudioPlayer.h"
#include "Services/Transcription/TranscriptionFileClient.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QThread>

#include <atomic>

namespace {

// Reads the device as the network stack does: what is ready now, then again
// after readyRead(), until its end, a failure, or five seconds.
QByteArray drain(QIODevice& device, qint64 readSize = 1000)
{
    // The result alone doesn't tell a normal end from a failure or an expired deadline; callers
    // compare the bytes they expect.
    QByteArray out;
    QDeadlineTimer deadline(5000);
    while (!deadline.hasExpired()) {
        QByteArray buffer(readSize, Qt::Uninitialized);
        const qint64 n = device.read(buffer.data(), readSize);
        // A negative count is the end of a sequential device or a failure, while zero only means
        // that nothing is ready yet.
        if (n < 0)
            break;
        out.append(buffer.constData(), n);
        if (n == 0)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return out;
}

// Builds little-endian 16-bit PCM. With oddByte a lone byte follows, half a sample, as in a
// recording cut off in the middle of a write.
QByteArray samples(std::initializer_list<qint16> values, bool oddByte = false)
{
    QByteArray out;
    for (qint16 v : values) {
        // The cast to unsigned comes before the shift so that negative values split cleanly: -2000
        // is 0xF830 and gives the bytes 30 F8.
        out.append(char(quint16(v) & 0xFF));
        out.append(char(quint16(v) >> 8));
    }
    if (oddByte)
        out.append('\x7f');
    return out;
}

// A source that counts its reads, notes whether any ran on the main thread,
// and fails from a given position on.
class ProbeSource : public PcmSource {
public:
    ProbeSource(QByteArray bytes, qint64 failFrom = -1)
        : m_bytes(std::move(bytes))
        , m_failFrom(failFrom)
    {
    }
    qint64 size() const override { return m_bytes.size(); }
    QByteArray readAt(qint64 position, qint64 maxBytes) override
    {
        ++reads;
        if (isMainThread())
            readOnMainThread = true;
        // A read that would cross the failure position fails as a whole and returns no partial
        // block. With failFrom 5000 and blocks of 1000, the read at 4000 still succeeds and the
        // one at 5000 is the first to fail.
        if (m_failFrom >= 0 && position + maxBytes > m_failFrom)
            return {};
        return m_bytes.mid(position, maxBytes);
    }

    // Atomic because workers write both while the test polls them on the main thread.
    std::atomic<int> reads {0};
    std::atomic<bool> readOnMainThread {false};

private:
    QByteArray m_bytes;
    qint64 m_failFrom;
};

} // namespace

class StreamedAudioTest : public PendingAudioFixture { };

// The streamed body is, byte for byte, the body built in memory from the
// whole files: the multipart head, the WAV header, the mix, the tail.
TEST_F(StreamedAudioTest, StreamedUploadBodyEqualsTheBodyBuiltInMemory)
{
    const QByteArray longMic = samples({1000, -2000, 32767, -32768, 5, 6, 7, 8, 9, 10, 11}, true);
    struct Case {
        const char* name;
        QByteArray mic;
        std::optional<QByteArray> system; // nullopt: no system-audio file
        qint64 blockBytes;
    };
    // The sums 60000 and -60000 don't fit into 16 bits, so the second case needs the stream to
    // limit them just as mixPCMStreams does. The block sizes run from a single sample to far more
    // than the whole recording.
    const std::vector<Case> cases = {
        {"mic only, odd byte", longMic, std::nullopt, 4},
        {"system longer, clipping", samples({30000, -30000}), samples({30000, -30000, 3, 4, 5}, true), 2},
        {"mic longer", longMic, samples({1, 2}), 6},
        {"empty system file", longMic, QByteArray(), 8},
        {"one byte each", QByteArray("\x01", 1), QByteArray("\x02", 1), 2},
        {"empty mic, system only", QByteArray(), samples({4, 5, 6}), 4},
        {"large blocks", longMic, samples({9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}), 1 << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The system id is made even when no such file is written; open must still return a source
        // for the microphone alone.
        const QString mic = newId(), system = newId();
        writeFile(mic + ".pcm", c.mic);
        if (c.system)
            writeFile(system + ".pcm", *c.system);
        const auto source = MixedPcmSource::open(path(mic + ".pcm"), path(system + ".pcm"));
        ASSERT_TRUE(source);

        // An empty system file counts like a missing one: the expected audio is then the
        // microphone's bytes unmixed, odd byte included.
        const QByteArray whole = c.system && !c.system->isEmpty() ? AudioFileWriter::mixPCMStreams(c.mic, *c.system)
                                                                  : c.mic;
        const QByteArray expected = TranscriptionFileClient::buildMultipartBody(QStringLiteral("B-1"),
            QStringLiteral("de"), mic + ".wav", QStringLiteral("audio/wav"), *PendingAudioPlayer::buildWAV(whole),
            QStringLiteral("recovery"), QStringLiteral("cr-1"));
        // The WAV header goes out ahead of the audio, so it relies on size() being exact before
        // anything has been read.
        const QByteArray head = TranscriptionFileClient::multipartHead(QStringLiteral("B-1"), QStringLiteral("de"),
                                    mic + ".wav", QStringLiteral("audio/wav"), QStringLiteral("recovery"),
                                    QStringLiteral("cr-1"))
            + *PendingAudioPlayer::wavHeader(source->size());
        const HttpBodyDevice body = TranscriptionFileClient::multipartBodyDevice(
            head, source, TranscriptionFileClient::multipartTail(QStringLiteral("B-1")), c.blockBytes);
        EXPECT_EQ(body.size, expected.size());
        const auto device = body.make();
        EXPECT_TRUE(device->isSequential());
        // Reads of three bytes don't line up with blocks of two or four, so single reads have to
        // cope with the borders between head, blocks and tail.
        EXPECT_EQ(drain(*device, 3), expected);
        EXPECT_TRUE(device->atEnd());
        // A resent request reads it all again.
        EXPECT_TRUE(device->reset());
        EXPECT_EQ(drain(*device), expected);
        // Positioned reads of the mix agree with the whole mix.
        if (whole.size() >= 4 && source->isMixed()) {
            EXPECT_EQ(source->readAt(2, 2), whole.mid(2, 2));
        }
    }
}

TEST_F(StreamedAudioTest, BlocksAreReadOnWorkersAndOnlyAFewAhead)
{
    const qint64 block = 1024;
    auto source = std::make_shared<ProbeSource>(QByteArray(100 * block, '\x05'));
    StreamedBodyDevice device("head", source, "tail", block);
    // Without a reader the device reads a few blocks ahead and then waits.
    QDeadlineTimer deadline(5000);
    while (source->reads.load() < StreamedBodyDevice::readAheadBlocks && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Reaching the limit doesn't show that reading stops there. These further rounds give a
    // surplus read time to start before the count is compared.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    EXPECT_EQ(source->reads.load(), StreamedBodyDevice::readAheadBlocks);
    // Draining makes room for further blocks, so the remaining ones are read only now.
    const QByteArray all = drain(device, 4096);
    EXPECT_EQ(all, "head" + QByteArray(100 * block, '\x05') + "tail");
    EXPECT_FALSE(source->readOnMainThread.load());
}

TEST_F(StreamedAudioTest, AnUnreadableSourceClosesTheDeviceInsteadOfStalling)
{
    auto source = std::make_shared<ProbeSource>(QByteArray(10'000, '\x05'), 5000);
    StreamedBodyDevice device("head", source, "tail", 1000);
    // Watching starts before the drain, because the device may close while it is being drained.
    QSignalSpy closing(&device, &QIODevice::aboutToClose);
    const QByteArray read = drain(device, 700);
    // Four bytes of head and the five blocks before position 5000 arrive; the tail must not follow
    // incomplete audio.
    EXPECT_EQ(read.size(), 4 + 5000);
    EXPECT_EQ(read, "head" + QByteArray(5000, '\x05'));
    // If the signal already came during the drain, waiting for another would only time out, so the
    // count is looked at first.
    EXPECT_TRUE(closing.count() == 1 || closing.wait(5000));
    EXPECT_FALSE(device.isOpen());
}

// Playback reads the same mix, positioned, for seeking.
TEST_F(StreamedAudioTest, RecordingSourceMixesTheSystemAudioNamedByTheMetadata)
{
    PendingAudioMetadata m = metadata(newId());
    m.systemAudioId = newId();
    writePair(m, samples({1, 2, 3}));
    writeFile(*m.systemAudioId + ".pcm", samples({10, 20, 30, 40, 50}));
    const auto mixed = MixedPcmSource::openRecording(m.id);
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->size(), 10);
    EXPECT_EQ(mixed->systemAudioId(), m.systemAudioId);
    // Samples are added while both streams last, 1 + 10 = 11 up to 3 + 30 = 33; then 40 and 50
    // stand alone. The size is that of the longer stream, five samples or ten bytes.
    EXPECT_EQ(mixed->readAt(0, 100), samples({11, 22, 33, 40, 50}));
    // Byte 6 is the fourth sample, already past the microphone's end.
    EXPECT_EQ(mixed->readAt(6, 4), samples({40, 50}));
    EXPECT_EQ(mixed->readAt(10, 4), QByteArray());
    const auto micOnly = MixedPcmSource::openRecording(m.id, /*withSystemAudio=*/false);
    EXPECT_EQ(micOnly->readAt(0, 100), samples({1, 2, 3}));
    EXPECT_FALSE(MixedPcmSource::openRecording(newId()));

    // A meeting its run decided is mixed; a dictation whose speculative
    // capture of the computer's sound is named beside it is not.
    for (const bool meeting : {true, false}) {
        // Only the metadata is rewritten; the audio files stay the same, so the flag alone makes
        // the difference.
        m.isMeetingMode = meeting;
        ASSERT_TRUE(AudioFileWriter::writeMetadata(m));
        const auto source = MixedPcmSource::openRecording(m.id);
        ASSERT_TRUE(source);
        EXPECT_EQ(source->readAt(0, 100), meeting ? samples({11, 22, 33, 40, 50}) : samples({1, 2, 3})) << meeting;
        EXPECT_EQ(source->systemAudioId(), meeting ? m.systemAudioId : std::nullopt) << meeting;
    }
}
