#pragma once

#include "Async/TaskHandle.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class AudioServiceProtocol;
class HotkeyService;
class OnboardingWebSocketClient;
class TokenStorageProtocol;

// The test dictation of the onboarding: captures the microphone, streams it to
// the service's test socket and collects the partial and final texts. While
// the page that owns it is shown (start() to stop()) it borrows the hotkey
// service's three callbacks and gives them back afterwards.
//
// Each test recording has its own socket client; all of them stay open until
// stop(), so that a final text that comes late still arrives. A stop by the
// user stops the capture, forwards every chunk still on its way (the last one
// the capture flushes included), and only then sends the stop message. The
// state turns idle at once on every stop; the capture is stopped on every road
// (stop, error, session end, time-out, leaving the page). Timers run on Clock.
// Main thread only.
class OnboardingRecordingController : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds autoStopDelay {60'000};
    static constexpr std::chrono::milliseconds connectWaitAfterStop {5'000};

    struct Dependencies {
        std::shared_ptr<AudioServiceProtocol> audio;
        std::shared_ptr<TokenStorageProtocol> tokens;
        HotkeyService* hotkeys = nullptr;
        // A new, unconnected client for each test recording.
        std::function<std::unique_ptr<OnboardingWebSocketClient>()> makeClient;
        // The capture service and token storage of the current environment,
        // the shared hotkey service, clients for the configured service.
        static Dependencies forCurrentEnvironment();
    };

    explicit OnboardingRecordingController(Dependencies dependencies, QObject* parent = nullptr);
    ~OnboardingRecordingController() override;

    const QString& accumulatedText() const { return m_accumulatedText; }
    const QString& partialText() const { return m_partialText; }
    bool isRecording() const { return m_isRecording; }
    bool isConnecting() const { return m_isConnecting; }
    float audioLevel() const { return m_audioLevel; }
    const std::optional<QString>& errorMessage() const { return m_errorMessage; }
    bool isStopPending() const { return m_stopPendingAfterConnect; }
    bool isStarted() const { return m_isStarted; }

    void start();
    void stop();
    void startRecording();
    void stopRecording();

signals:
    // Any of the six values above changed.
    void changed();

private:
    struct Session;

    QCoro::Task<void> stream(std::shared_ptr<Session> session, QString token, QString language);
    void performStop();
    // Idle at once. A stopped session keeps forwarding what the capture still
    // delivers; an abandoned one is cancelled and its capture stopped.
    enum class Ending { stopped, abandoned };
    void finishRecording(Ending ending);
    void scheduleAutoStop();
    void cancelAutoStop();
    void cancelPendingStop();
    void installClientCallbacks(const std::shared_ptr<Session>& session);
    void closeAllSessions();
    void setState(bool connecting, bool recording);

    Dependencies m_deps;
    QString m_accumulatedText;
    QString m_partialText;
    bool m_isRecording = false;
    bool m_isConnecting = false;
    float m_audioLevel = 0;
    std::optional<QString> m_errorMessage;

    bool m_isStarted = false;
    bool m_didStartHotkey = false;
    std::function<void()> m_previousHotkeyDown;
    std::function<void()> m_previousHotkeyUp;
    std::function<void(bool)> m_previousHandsOffModeChanged;
    bool m_stopPendingAfterConnect = false;
    std::optional<quint64> m_autoStopTimer;
    std::optional<quint64> m_pendingStopTimer;

    // The recording in progress (connecting or recording), and every session
    // of this page whose socket may still deliver text.
    std::shared_ptr<Session> m_current;
    std::vector<std::shared_ptr<Session>> m_sessions;
    // The session whose capture is open, if any.
    std::weak_ptr<Session> m_captureOwner;
};
