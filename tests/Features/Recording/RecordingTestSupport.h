#pragma once

#include "Async/AsyncEvent.h"
#include "Async/Clock.h"
#include "Data/Persistence/ModelContainer.h"
#include "Data/Persistence/ModelContext.h"
#include "Data/Repository/DataContainer.h"
#include "Features/Recording/RecordingReducer.h"
#include "Features/Recording/RecordingSideEffects.h"
#include "Features/Recording/RecordingStore.h"
#include "Features/Recording/RecordingText.h"
#include "Services/Audio/AudioServiceProtocol.h"
#include "Services/Audio/SystemAudioService.h"
#include "Services/Auth/AuthService.h"
#include "Services/Logging/LoggingService.h"
#include "Services/MeetingDetection/MeetingDetectorServiceProtocol.h"
#include "Services/PendingQueue/AudioFileWriter.h"
#include "Services/PendingQueue/PendingAudioMetadata.h"
#include "Services/Settings/UserSettings.h"
#include "Services/Transcription/WebSocketServiceProtocol.h"
#include "support/AudioTestSupport.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QString>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

// Installs interface texts of the form "<key>:%@" for the duration of a test,
// so that descriptions show which key and argument they were built from.
struct ScopedRecordingTexts {
    ScopedRecordingTexts()
    {
        RecordingText::setLookup([](const QString& key) -> QString { return key + QStringLiteral(":%@"); });
    }
    ~ScopedRecordingTexts() { RecordingText::setLookup({}); }
};

// A transcription client that is connected, has no text and accepts whatever
// is sent. Tests derive from it and override what they watch or answer.
class StubTranscriptionClient : public WebSocketServiceProtocol {
public:
    bool isConnected() const override { return true; }
    QString accumulatedText() const override { return {}; }
    QString lastPartialText() const override { return {}; }
    QString savedTextFromDisconnect() const override { return {}; }
    bool hasRecoveredText() const override { return false; }
    QString bestAvailableText() const override { return {}; }
    std::optional<QString> recoveredText() const override { return std::nullopt; }
    bool commandWasApplied() const override { return false; }
    QString originalTextBeforeCommand() const override { return {}; }
    QString rawTextBeforeCleanup() const override { return {}; }
    qint64 lastSpeakerCount() const override { return 0; }
    QString plainTextForInjection() const override { return {}; }
    QString lastLabeledText() const override { return {}; }
    QString textForInjection() const override { return {}; }
    std::vector<MeetingSegment> lastMeetingSegments() const override { return {}; }
    std::vector<ChannelSegment> lastChannelSegments() const override { return {}; }
    bool lastMicOnlyFallback() const override { return false; }
    std::optional<QString> lastDiarizationTaskId() const override { return std::nullopt; }
    std::optional<QString> lastDiarizationStatus() const override { return std::nullopt; }
    QString lastMeetingSummary() const override { return {}; }
    QString lastMeetingActionItems() const override { return {}; }
    std::optional<LanguageMismatch> lastLanguageMismatch() const override { return std::nullopt; }
    void clearAccumulatedText() override { }
    void clearAllText() override { }
    void markRecoveredTextAsUsed() override { }
    QCoro::Task<void> connect(CancellationToken) override { co_return; }
    void disconnect() override { }
    QCoro::Task<void> startSession(QStringList, std::optional<QString>, std::optional<QStringList>,
        std::optional<QString>, std::optional<QList<VoiceCommandEntry>>, bool, std::optional<QString>,
        std::optional<QString>) override
    {
        co_return;
    }
    QCoro::Task<void> sendAudio(AudioChunk, std::optional<bool>) override { co_return; }
    QCoro::Task<void> endSession() override { co_return; }
    Channel<ServerMessage> receiveMessages() override { return {}; }
    QCoro::Task<void> sendPing() override { co_return; }
    QCoro::Task<void> sendSwitchToMeeting(double, QStringList) override { co_return; }
    QCoro::Task<void> sendSystemAudioStatus(QString) override { co_return; }
};

// A client holding the texts the test gives it: `best` stands for every form
// of the transcript. A disconnect is counted and leaves it disconnected.
class TextTranscriptionClient : public StubTranscriptionClient {
public:
    bool isConnected() const override { return connected; }
    QString accumulatedText() const override { return best; }
    QString bestAvailableText() const override { return best; }
    QString rawTextBeforeCleanup() const override { return raw; }
    qint64 lastSpeakerCount() const override { return speakers; }
    QString plainTextForInjection() const override { return best; }
    QString lastLabeledText() const override { return labeled; }
    QString textForInjection() const override { return best; }
    std::optional<QString> lastDiarizationTaskId() const override { return taskId; }
    void markRecoveredTextAsUsed() override { ++recoveredMarked; }
    void disconnect() override
    {
        ++disconnects;
        connected = false;
    }

    bool connected = true;
    QString best;
    QString labeled;
    QString raw;
    qint64 speakers = 0;
    std::optional<QString> taskId;
    int disconnects = 0;
    int recoveredMarked = 0;
};

// The computer's audio output as the test plays it: its kind, starts and
// resumes that can be held open or fail, and chunks the test feeds. Pausing
// and stopping end the current chunk stream; every new stream counts its
// chunks from 0.
class FakeSystemAudio : public SystemAudioService {
public:
    QCoro::Task<Channel<AudioChunk>> startCapture() override
    {
        ++starts;
        co_return co_await open();
    }
    QCoro::Task<Channel<AudioChunk>> resumeDelivery() override
    {
        ++resumes;
        co_return co_await open();
    }
    void stopCapture() override
    {
        ++stops;
        producer.finish();
    }
    void pauseDelivery() override
    {
        ++pauses;
        producer.finish();
    }
    QCoro::Task<OutputDeviceType> detectOutputDeviceType() override
    {
        if (++outputQueries == holdOutputAt)
            co_await outputGate;
        co_return output;
    }

    void feed(int count, float level = 0.2f)
    {
        for (int i = 0; i < count; ++i)
            producer.yield(AudioChunk(sequence++, QByteArray(3200, '\x03'), QDateTime::currentDateTimeUtc(), level,
                QStringLiteral("system")));
    }

    OutputDeviceType output = OutputDeviceType::headphones;
    bool failStart = false; // starts and resumes throw
    bool holdStart = false; // starts and resumes wait for gate
    AsyncEvent gate;
    Channel<AudioChunk>::Continuation producer;
    qint64 sequence = 0;
    int starts = 0;
    int resumes = 0;
    int stops = 0;
    int pauses = 0;
    int outputQueries = 0;
    int holdOutputAt = 0; // this output query (counted from the first) waits for outputGate
    AsyncEvent outputGate;

private:
    QCoro::Task<Channel<AudioChunk>> open()
    {
        if (holdStart)
            co_await gate;
        if (failStart)
            throw SystemAudioError(SystemAudioError::tapCreationFailed);
        Channel<AudioChunk> chunks;
        producer = chunks.continuation();
        sequence = 0;
        co_return chunks;
    }
};

// Meeting signals as the test sets them: a likely meeting, audio output
// running, and the meeting application running (none by default).
class FakeMeetingDetector : public MeetingDetectorServiceProtocol {
public:
    bool isMeetingActive() const override { return false; }
    bool isMeetingLikelyNow() const override { return likely; }
    bool isCameraActiveNow() const override { return false; }
    bool isOutputRunningNow() const override { return output; }
    void start() override { }
    void stop() override { }
    void pause() override { }
    void resume() override { }
    std::optional<MeetingInfo> checkMeetingNow() override { return std::nullopt; }
    std::optional<QString> detectRunningMeetingAppPublic() const override { return app; }
    std::optional<QString> detectRunningMeetingAppBundleId() const override { return bundleId; }

    bool likely = false;
    bool output = false;
    std::optional<QString> app;
    std::optional<QString> bundleId;
};

// A new recording identifier in the form the recorder gives them.
inline QString newRecordingId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// Gives the handler the microphone recording `id` with the early metadata a
// run's start saves (in progress, created at createdAt, of userId); false
// when that metadata could not be written.
inline bool beginMicRecording(
    RecordingSideEffects& handler, const QString& id, const QDateTime& createdAt, const QString& userId = {})
{
    handler.audioFileWriter = std::make_shared<AudioFileWriter>(id);
    QDir().mkpath(AudioFileWriter::pendingAudioDirectory());
    PendingAudioMetadata early;
    early.id = id;
    early.createdAt = createdAt;
    early.userId = userId;
    early.reason = QString::fromLatin1(PendingAudioMetadata::reasonInProgress);
    return AudioFileWriter::writeMetadata(early);
}

// A store that runs the handler's effects and notes every action it reduces
// in `actions` (then tells `seen`, when given).
inline std::shared_ptr<RecordingStore> makeRecordingStore(const std::shared_ptr<RecordingSideEffects>& handler,
    std::vector<RecordingAction>& actions, std::function<void(const RecordingAction&)> seen = {})
{
    return RecordingStore::create(
        RecordingState(),
        [&actions, seen = std::move(seen)](const RecordingState& state, const RecordingAction& action) {
            actions.push_back(action);
            if (seen)
                seen(action);
            return RecordingReducer::reduce(state, action);
        },
        [h = handler](RecordingAction action, RecordingState state) { return h->handle(action, state); });
}

// Where the log file stood when the running test began: the file holds the
// whole process's lines, and a test reads only its own.
class TestLogMark : public ::testing::EmptyTestEventListener {
public:
    static qint64& offset()
    {
        static qint64 bytes = 0;
        return bytes;
    }
    static qint64 logSize()
    {
        LoggingService::shared().flush();
        return QFileInfo(LoggingService::defaultLogFilePath()).size();
    }
    void OnTestStart(const ::testing::TestInfo&) override { offset() = logSize(); }
};
inline const bool testLogMarkInstalled = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new TestLogMark);
    return true;
}();

// Everything the process has logged since the running test began.
inline QString logText()
{
    LoggingService::shared().flush();
    QFile file(LoggingService::defaultLogFilePath());
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    if (file.size() >= TestLogMark::offset())
        file.seek(TestLogMark::offset());
    return QString::fromUtf8(file.readAll());
}

// A test's own record store with a signed-in user, German as the chosen
// language, no pending audio, and time on a TestClock. Fixtures that derive
// from it release what uses the store before calling TearDown().
class RecordingStoreFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Telemetry and log uploads stay local.
        qputenv("XCTestConfigurationFilePath", "murmelo-tests");
        Clock::setShared(&clock);
        ASSERT_TRUE(dir.isValid());
        container = std::make_unique<ModelContainer>(
            DataContainer::schema(), ModelConfiguration {QString(), dir.filePath(QStringLiteral("t.store")), true});
        AuthService::shared().setCurrentUser(
            AuthUser {QStringLiteral("user-0123456789"), std::nullopt, std::nullopt, true});
        UserSettings::shared().setLanguageExplicitlySelected(true);
        UserSettings::shared().setPrimaryLanguage(QStringLiteral("de"));
        QDir(AudioFileWriter::pendingAudioDirectory()).removeRecursively();
    }

    void TearDown() override
    {
        container.reset();
        AuthService::shared().setCurrentUser(std::nullopt);
        Clock::setShared(nullptr);
        qunsetenv("XCTestConfigurationFilePath");
    }

    ModelContext& context() { return container->mainContext(); }

    QTemporaryDir dir;
    TestClock clock;
    std::unique_ptr<ModelContainer> container;
};
