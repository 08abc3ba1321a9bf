/*
 * Runs the test recordings of the onboarding pages. Between start() and stop() it holds the
 * hotkey's callbacks; each recording gets a Session, and the stream coroutine opens the capture,
 * connects the socket and forwards chunks. m_current is the recording the page shows, while
 * m_sessions keeps earlier ones too, so that their last text can still arrive until everything is
 * closed. The session's stopping and abandoned flags tell the coroutine how to end. The controller
 * or session may go away during any wait, so both are checked again after it.
 */
#include "UI/Onboarding/OnboardingRecordingController.h"

#include "Async/Channel.h"
#include "Async/Clock.h"
#include "Core/SystemLog.h"
#include "Core/UserDefaults.h"
#include "Services/Audio/AudioServiceProtocol.h"
#include "Services/Auth/TokenStorageProtocol.h"
#include "Services/Hotkeys/HotkeyService.h"
#include "Services/ServiceContainer.h"
#include "Services/Settings/UserSettings.h"
#include "Services/Transcription/OnboardingWebSocketClient.h"
#include "UI/Onboarding/OnboardingView.h"

#include <QPointer>

namespace {

void log(const QString& text)
{
    systemLog(QStringLiteral("[OnboardingRecording] ") + text);
}

// Tries the two error types that carry their own description first; any other exception gives its
// what() text.
QString describe(const std::exception& error)
{
    if (const auto* audio = dynamic_cast<const AudioServiceError*>(&error))
        return audio->errorDescription();
    if (const auto* socket = dynamic_cast<const OnboardingWSError*>(&error))
        return socket->description();
    return QString::fromUtf8(error.what());
}

} // namespace

// Whose capture is open: shared by the controller and its sessions, so that a
// session ending late never stops the capture of a newer one.
struct CaptureSlot {
    // Weak, so that holding the capture does not keep a session alive.
    std::weak_ptr<void> owner;
};

// Shared by the controller and the running tasks, so it outlives the controller's list until the
// last task lets go.
struct OnboardingRecordingController::Session {
    std::shared_ptr<AudioServiceProtocol> audio;
    std::shared_ptr<CaptureSlot> slot;
    // The controller is the client's QObject parent; this pointer turns null when the client is
    // deleted.
    QPointer<OnboardingWebSocketClient> client;
    // Empty until the capture has opened.
    std::optional<Channel<AudioChunk>::Continuation> producer;
    bool stopping = false;  // stopped by the user: forward the rest, then the stop message
    bool abandoned = false; // ended otherwise: forward nothing more
};

namespace {

// Stops the capture when this session still holds it, and ends its chunk
// stream (what was delivered before is still read).
QCoro::Task<void> closeCapture(std::shared_ptr<AudioServiceProtocol> audio, std::shared_ptr<CaptureSlot> slot,
    std::shared_ptr<void> session, std::optional<Channel<AudioChunk>::Continuation> producer)
{
    // Ownership is given up before the wait, so a second call for the same session in the meantime
    // does not stop the capture again. A session that never held the slot, or lost it, only ends
    // its own stream.
    if (slot && slot->owner.lock() == session) {
        slot->owner.reset();
        co_await audio->stopCapture();
    }
    if (producer)
        producer->finish();
}

} // namespace

OnboardingRecordingController::Dependencies OnboardingRecordingController::Dependencies::forCurrentEnvironment()
{
    Dependencies deps;
    const auto container = ServiceContainer::forCurrentEnvironment();
    deps.audio = container->audioService;
    deps.tokens = container->tokenStorage;
    deps.hotkeys = &HotkeyService::shared();
    // Each recording gets a client of its own.
    deps.makeClient = [] { return std::make_unique<OnboardingWebSocketClient>(); };
    return deps;
}

OnboardingRecordingController::OnboardingRecordingController(Dependencies dependencies, QObject* parent)
    : QObject(parent)
    , m_deps(std::move(dependencies))
{
}

OnboardingRecordingController::~OnboardingRecordingController()
{
    // stop() returns early when the controller was not started, so the sessions are closed
    // separately; after a full stop() the list is already empty.
    stop();
    closeAllSessions();
}

// ---- Hotkey hand-over ----

void OnboardingRecordingController::start()
{
    // A second start would save this controller's own handlers as the previous ones, and stop()
    // could no longer restore the originals.
    if (m_isStarted)
        return;
    m_isStarted = true;
    HotkeyService* hotkeys = m_deps.hotkeys;
    if (hotkeys) {
        m_previousHotkeyDown = hotkeys->onHotkeyDown();
        m_previousHotkeyUp = hotkeys->onHotkeyUp();
        m_previousHandsOffModeChanged = hotkeys->onHandsOffModeChanged();
        QPointer<OnboardingRecordingController> self(this);
        hotkeys->setOnHotkeyDown([self] {
            if (self)
                self->startRecording();
        });
        hotkeys->setOnHotkeyUp([self] {
            if (self)
                self->stopRecording();
        });
        // An empty handler keeps hands-off changes from the previous owner while the page has the
        // hotkey.
        hotkeys->setOnHandsOffModeChanged([](bool) { });
        if (!hotkeys->isRunning()) {
            hotkeys->start();
            // Remembered so that stop() shuts the service down only if it was started here.
            m_didStartHotkey = true;
        }
    }
    log(QStringLiteral("Started"));
}

void OnboardingRecordingController::stop()
{
    if (!m_isStarted)
        return;
    m_isStarted = false;
    m_stopPendingAfterConnect = false;
    cancelPendingStop();
    cancelAutoStop();
    // Resets the visible state and tells listeners; closeAllSessions below deals only with the
    // sessions.
    if (m_isRecording || m_isConnecting)
        finishRecording(Ending::abandoned);
    // The page is leaving: every socket of its test recordings closes.
    closeAllSessions();
    if (HotkeyService* hotkeys = m_deps.hotkeys) {
        hotkeys->setOnHotkeyDown(m_previousHotkeyDown);
        hotkeys->setOnHotkeyUp(m_previousHotkeyUp);
        hotkeys->setOnHandsOffModeChanged(m_previousHandsOffModeChanged);
        if (m_didStartHotkey) {
            hotkeys->stop();
            m_didStartHotkey = false;
        }
    }
    log(QStringLiteral("Stopped"));
}

// ---- Recording ----

void OnboardingRecordingController::setState(bool connecting, bool recording)
{
    m_isConnecting = connecting;
    m_isRecording = recording;
    if (!recording)
        m_audioLevel = 0;
    emit changed();
}

void OnboardingRecordingController::startRecording()
{
    // After a user stop both flags are false, so a new recording can begin while the previous
    // session is still sending its rest. Accumulated text is kept, and the new recording adds to
    // it.
    if (m_isRecording || m_isConnecting)
        return;
    m_errorMessage.reset();
    setState(true, false);
    m_stopPendingAfterConnect = false;
    cancelPendingStop();

    const QString language = UserDefaults::standard()
                                 .string(QStringLiteral("primaryLanguage"))
                                 .value_or(UserSettings::detectSystemLanguage());
    log(QStringLiteral("startRecording (language=") + language + QStringLiteral(")"));

    auto session = std::make_shared<Session>();
    session->audio = m_deps.audio;
    session->slot = std::make_shared<CaptureSlot>();
    // All sessions of this controller share one slot.
    if (!m_sessions.empty())
        session->slot = m_sessions.front()->slot;
    m_current = session;
    m_sessions.push_back(session);

    const std::optional<QString> token = m_deps.tokens ? m_deps.tokens->accessToken() : std::nullopt;
    // Without a token no task is started; the session stays in the list with neither client nor
    // producer, which closeAllSessions copes with.
    if (!token) {
        m_current.reset();
        m_errorMessage = QStringLiteral("Not authenticated");
        setState(false, false);
    } else {
        QPointer<OnboardingRecordingController> self(this);
        TaskHandle::start([self, session, token = *token, language](CancellationToken) -> QCoro::Task<void> {
            if (self)
                co_await self->stream(session, token, language);
        });
    }
    OnboardingView::trackOnboarding(QStringLiteral("onboarding.dictation.started"), {});
}

QCoro::Task<void> OnboardingRecordingController::stream(
    std::shared_ptr<Session> session, QString token, QString language)
{
    // The coroutine can outlive the controller, so what it needs afterwards is held in locals and
    // the controller is reached through the guarded pointer.
    QPointer<OnboardingRecordingController> self(this);
    std::shared_ptr<AudioServiceProtocol> audio = session->audio;
    std::shared_ptr<CaptureSlot> slot = session->slot;

    // Shows the error only if this session is still the current one; an abandoned or replaced
    // session is just logged.
    auto fail = [self, session](const QString& description) {
        log(QStringLiteral("Error: ") + description);
        if (!self || session->abandoned || self->m_current != session)
            return;
        self->m_errorMessage = description;
        self->finishRecording(Ending::abandoned);
    };

    std::optional<Channel<AudioChunk>> chunks;
    // C++ does not allow co_await inside a catch block, so the error text is carried out and
    // handled after it.
    std::optional<QString> failure;
    try {
        chunks.emplace(co_await audio->startCapture());
    } catch (const std::exception& error) {
        failure = describe(error);
    }
    if (failure) {
        fail(*failure);
        co_return;
    }
    // The slot is claimed only once the capture is open. A closeCapture that ran earlier found no
    // owner and stopped nothing, which is why the check below has to close it.
    slot->owner = session;
    session->producer = chunks->continuation();
    // Given up while the capture opened (page left, time-out): close what was
    // opened and change nothing else.
    if (!self || session->abandoned) {
        co_await closeCapture(audio, slot, session, session->producer);
        co_return;
    }

    // Ownership passes from the unique_ptr to the QObject parent set on the next line.
    session->client = self->m_deps.makeClient().release();
    session->client->setParent(self);
    // Installed before connecting, so that nothing reported during the connection is missed.
    self->installClientCallbacks(session);
    try {
        co_await session->client->connect(token, language);
    } catch (const std::exception& error) {
        failure = describe(error);
    }
    if (failure) {
        // Closed here and not left to fail(), which returns early when the session is no longer
        // current.
        co_await closeCapture(audio, slot, session, session->producer);
        fail(*failure);
        co_return;
    }
    if (!self || session->abandoned || !session->client) {
        co_await closeCapture(audio, slot, session, session->producer);
        co_return;
    }

    self->setState(false, true);
    // The auto-stop delay counts from the established connection, not from the key press.
    self->scheduleAutoStop();
    // The key was released while connecting. The session is marked as stopping, not abandoned, so
    // the loop below still sends what was captured so far.
    if (self->m_stopPendingAfterConnect) {
        self->m_stopPendingAfterConnect = false;
        log(QStringLiteral("Pending stop — stopping immediately"));
        self->performStop();
        self->finishRecording(Ending::stopped);
    }

    // Every chunk goes out as one binary frame, in order; after a user stop
    // the loop runs on until the capture's last chunk, then the stop message.
    while (true) {
        std::optional<AudioChunk> chunk = co_await chunks->next();
        if (!chunk || session->abandoned || !session->client)
            break;
        // After a user stop the loop goes on sending, but the session is no longer current, so the
        // level stays at zero.
        if (self && self->m_current == session && self->m_isRecording) {
            self->m_audioLevel = chunk->level;
            emit self->changed();
        }
        session->client->sendAudio(chunk->data);
    }
    // Only a stopped session sends the stop message. Its socket is left open afterwards, so the
    // last text can still come in.
    if (session->stopping && !session->abandoned && session->client)
        co_await session->client->sendStop();
}

// Must run before finishRecording, which clears m_current. The stopping flag it sets also protects
// the session from being abandoned there.
void OnboardingRecordingController::performStop()
{
    log(QStringLiteral("performStop"));
    if (!m_current)
        return;
    std::shared_ptr<Session> session = m_current;
    session->stopping = true;
    // Stopping the capture flushes its last chunk into the stream; ending the
    // stream then lets the loop send the stop message after it.
    TaskHandle::start([session](CancellationToken) -> QCoro::Task<void> {
        co_await closeCapture(session->audio, session->slot, session, session->producer);
    });
}

// While connecting, the stop is only noted and given a time limit; while recording, it takes
// effect at once; when idle, it does no more than cancel the auto-stop timer.
void OnboardingRecordingController::stopRecording()
{
    cancelAutoStop();
    if (m_isConnecting) {
        log(QStringLiteral("Stop while connecting — pending"));
        m_stopPendingAfterConnect = true;
        if (m_pendingStopTimer) {
            // A second stop while still connecting ends the attempt now.
            cancelPendingStop();
            log(QStringLiteral("Connection timeout — cancelling"));
            finishRecording(Ending::abandoned);
            return;
        }
        m_pendingStopTimer = Clock::shared().schedule(connectWaitAfterStop, this, [this] {
            // The timer has fired, so its handle is dropped before finishRecording would try to
            // cancel it.
            m_pendingStopTimer.reset();
            if (!m_stopPendingAfterConnect)
                return;
            log(QStringLiteral("Connection timeout — cancelling"));
            finishRecording(Ending::abandoned);
        });
        emit changed();
        return;
    }
    if (m_isRecording) {
        performStop();
        finishRecording(Ending::stopped);
    }
}

void OnboardingRecordingController::finishRecording(Ending ending)
{
    // m_current is emptied first, so callbacks and the stream already see this session as no
    // longer current.
    std::shared_ptr<Session> session = std::exchange(m_current, nullptr);
    // A session already stopping is left to send its rest; any other is abandoned and its capture
    // closed in a task of its own.
    if (session && ending == Ending::abandoned && !session->stopping) {
        session->abandoned = true;
        TaskHandle::start([session](CancellationToken) -> QCoro::Task<void> {
            co_await closeCapture(session->audio, session->slot, session, session->producer);
        });
    }
    m_stopPendingAfterConnect = false;
    cancelPendingStop();
    // Comes last because it emits changed, and listeners should find the timers and flags already
    // settled.
    setState(false, false);
}

void OnboardingRecordingController::scheduleAutoStop()
{
    cancelAutoStop();
    m_autoStopTimer = Clock::shared().schedule(autoStopDelay, this, [this] {
        m_autoStopTimer.reset();
        if (!m_isRecording)
            return;
        // Converts milliseconds to seconds with one decimal: 2500 is logged as 2.5s.
        log(QStringLiteral("Auto-stop: ") + QString::number(autoStopDelay.count() / 1000.0, 'f', 1)
            + QStringLiteral("s elapsed"));
        // Takes the same path as a user stop, so the remaining chunks and the stop message are
        // still sent.
        stopRecording();
    });
}

// Does nothing but clear an empty handle when no timer is set, so callers need not check first.
void OnboardingRecordingController::cancelAutoStop()
{
    if (m_autoStopTimer)
        Clock::shared().cancelScheduled(*m_autoStopTimer);
    m_autoStopTimer.reset();
}

void OnboardingRecordingController::cancelPendingStop()
{
    if (m_pendingStopTimer)
        Clock::shared().cancelScheduled(*m_pendingStopTimer);
    m_pendingStopTimer.reset();
}

// ---- Socket ----

void OnboardingRecordingController::installClientCallbacks(const std::shared_ptr<Session>& session)
{
    QPointer<OnboardingRecordingController> self(this);
    // Weak, so that callbacks stored in the client do not keep the session alive.
    std::weak_ptr<Session> weak = session;
    OnboardingWebSocketClient* client = session->client;
    // Each partial text replaces the one before. Neither text callback asks whether the session is
    // current, so results arriving after a stop are still shown.
    client->onPartial = [self](const QString& text) {
        if (!self)
            return;
        self->m_partialText = text;
        emit self->changed();
    };
    client->onFinal = [self](const QString& text) {
        if (!self)
            return;
        // Final texts are joined by one space: "hello" and then "world" give "hello world". An
        // empty one adds nothing but still clears the partial text.
        if (!text.isEmpty())
            self->m_accumulatedText
                = self->m_accumulatedText.isEmpty() ? text : self->m_accumulatedText + QLatin1Char(' ') + text;
        self->m_partialText.clear();
        emit self->changed();
    };
    client->onSessionEnded = [self, weak] {
        log(QStringLiteral("Session ended by server"));
        // Nothing more will be heard on this socket: the recording ends.
        if (self && self->m_current && self->m_current == weak.lock())
            self->finishRecording(Ending::abandoned);
    };
    client->onError = [self, weak](const QString& message) {
        log(QStringLiteral("WS error: ") + message);
        if (!self)
            return;
        // An error of the current session is shown and ends the recording; with no recording under
        // way it is only shown.
        const bool current = self->m_current && self->m_current == weak.lock();
        // A late error of an earlier recording leaves a newer one alone.
        if (!current && self->m_current)
            return;
        self->m_errorMessage = message;
        if (current)
            self->finishRecording(Ending::abandoned);
        else
            emit self->changed();
    };
}

void OnboardingRecordingController::closeAllSessions()
{
    for (const auto& session : m_sessions) {
        // Set before the tasks start, so a stream that wakes up later forwards nothing more.
        session->abandoned = true;
        TaskHandle::start([session](CancellationToken) -> QCoro::Task<void> {
            co_await closeCapture(session->audio, session->slot, session, session->producer);
        });
        if (session->client) {
            // deleteLater keeps the client alive until the event loop runs, so its callbacks are
            // removed first and cannot report in between.
            session->client->onPartial = nullptr;
            session->client->onFinal = nullptr;
            session->client->onSessionEnded = nullptr;
            session->client->onError = nullptr;
            session->client->deleteLater();
            // Cleared at once, so the stream's checks see the client as gone before it is actually
            // deleted.
            session->client = nullptr;
        }
    }
    m_sessions.clear();
}
