#pragma once

#include "Async/AsyncEvent.h"
#include "Features/Recording/RecordingText.h"
#include "Services/Audio/AudioServiceProtocol.h"
#include "Services/Audio/SystemAudioService.h"
#include "Services/MeetingDetection/MeetingDetectorServiceProtocol.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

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

// A microphone that delivers nothing and has no devices; it counts its stops.
class NoCapture : public AudioServiceProtocol {
public:
    float currentLevel() const override { return 0; }
    QCoro::Task<Channel<AudioChunk>> startCapture() override { co_return Channel<AudioChunk> {}; }
    QCoro::Task<void> stopCapture() override
    {
        ++stops;
        co_return;
    }
    float getLevel() const override { return 0; }
    QCoro::Task<QList<AudioDevice>> getAvailableDevices() override { co_return QList<AudioDevice> {}; }
    QCoro::Task<std::optional<AudioDevice>> getDefaultInputDevice() override { co_return std::nullopt; }
    QCoro::Task<bool> setDefaultInputDevice(QString) override { co_return false; }

    int stops = 0;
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
    QCoro::Task<OutputDeviceType> detectOutputDeviceType() override { co_return output; }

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
