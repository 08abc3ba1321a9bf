// The running session of a recording: the connect limit, the token check, the
// capture set-up, the audio streaming with the audio held back until the
// service confirms the session, the first-chunk watchdog with its capture
// restart, the server message loop and the small helpers around them.
//
// Everything runs on the main thread; the tasks interleave only where they
// wait, so a field read after an await is read afresh.
#include "Features/Recording/RecordingSideEffects.h"

#include "Architecture/NextTurn.h"
#include "Async/Clock.h"
#include "Async/MainThread.h"
#include "Async/Sleep.h"
#include "Core/NotificationNames.h"
#include "Core/SupportedLanguages.h"
#include "Core/UserDefaults.h"
#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/FetchDescriptor.h"
#include "Data/Persistence/ModelContext.h"
#include "Features/Recording/RecordingText.h"
#include "Platform/Workspace/FrontmostApplication.h"
#include "Services/Audio/AudioServiceProtocol.h"
#include "Services/Audio/SystemAudioVAD.h"
#include "Services/Auth/AuthError.h"
#include "Services/Auth/AuthService.h"
#include "Services/Auth/TokenStorageProtocol.h"
#include "Services/MeetingDetection/MeetingDetectorServiceProtocol.h"
#include "Services/PendingQueue/AudioFileWriter.h"
#include "Services/Settings/UserSettings.h"
#include "Services/Sounds/SoundPlayer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTextBoundaryFinder>
#include <QtEndian>

#include <charconv>
#include <cmath>

namespace {
const QString kCategory = QStringLiteral("Recording");
// Timing lines go under this second category, so that the milliseconds of a run can be filtered
// apart from its other log lines.
const QString kMetrics = QStringLiteral("Metrics");
using Level = LoggingService::Level;

// The microphone's noise gate in two-channel runs: a chunk at or above this loudness
// is speech, and so are the few chunks after one.
constexpr double kNoiseGateThreshold = 0.008;
constexpr int kNoiseGateHold = 3;

// Merges several lambdas into one visitor for std::visit. The using line puts their call operators
// into one overload set, so the message type picks the lambda. A lambda for an exact type wins
// over a generic one, which is why the message handler can end its list with a catch-all that
// takes only what the others did not name.
template <class... Fs> struct Overloaded : Fs... {
    using Fs::operator()...;
};
// Lets the braces of Overloaded {...} deduce the lambda types, which have no names that could be
// written out.
template <class... Fs> Overloaded(Fs...) -> Overloaded<Fs...>;

QString flag(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// A float in the shortest decimal form that reads back as the same float.
QString shortestFloat(float value)
{
    // The shortest form of a float or a double takes far fewer than 64 characters. to_chars writes
    // no terminating null, so the length comes from the end pointer. The float overload matters
    // for the log: 0.7f prints as 0.7, while the same value widened to double would print as
    // 0.699999988079071.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return QString::fromLatin1(buffer, int(result.ptr - buffer));
}

QString shortestDouble(double value)
{
    // Same method as shortestFloat, in double precision: 2.5 gives "2.5", without padding zeros.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return QString::fromLatin1(buffer, int(result.ptr - buffer));
}

// The length of a text the service sent, for a log line that must not carry
// the text itself: user-perceived characters.
QString lengthNote(const QString& text)
{
    // The finder starts at position 0 and gives the end of each grapheme, then -1. An empty text
    // therefore counts 0, and an "e" followed by a combining accent counts 1 although it is two
    // code units.
    qint64 count = 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    while (finder.toNextBoundary() != -1)
        ++count;
    return QStringLiteral("(") + QString::number(count) + QStringLiteral(" characters)");
}

// Turns a caught exception into the text for a log line or the user. The casts look at the runtime
// type, so a caller that caught a plain std::exception still gets the specific description; an
// exception of another type gives its what() text, read as UTF-8.
QString describeError(const std::exception& error)
{
    if (const auto* socket = dynamic_cast<const WebSocketError*>(&error))
        return socket->errorDescription();
    if (const auto* audio = dynamic_cast<const AudioServiceError*>(&error))
        return audio->errorDescription();
    if (const auto* auth = dynamic_cast<const AuthError*>(&error))
        return auth->errorDescription();
    return QString::fromUtf8(error.what());
}

// The full textual form of an error, for the lines that ask for more than
// the user-facing description.
QString fullErrorText(std::exception_ptr error)
{
    // An exception_ptr can be looked into only by throwing it again. It must not be null, since
    // rethrowing a null pointer is undefined; the callers in this file pass a caught or a freshly
    // made exception.
    try {
        std::rethrow_exception(error);
    } catch (const AuthError& e) {
        return e.debugDescription();
    } catch (const WebSocketError& e) {
        // The last two values go into one arg call, which fills both markers in a single pass.
        // With two separate calls, a percent sequence inside the error code would be taken for a
        // marker and replaced by the description.
        return QStringLiteral("WebSocketError(kind: %1, cause: %2, httpStatus: %3, code: %4): %5")
            .arg(int(e.kind()))
            .arg(SocketFailure::kindName(e.underlying().kind))
            .arg(e.underlying().httpStatus)
            .arg(e.code().isEmpty() ? QStringLiteral("none") : e.code(), e.errorDescription());
    } catch (const std::exception& e) {
        return describeError(e);
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

// The offset is fixed text and holds only because the time is converted to UTC first: 14:30:00 in
// a zone two hours ahead is written as 12:30:00 +0000.
QString utcStamp(const QDateTime& time)
{
    return time.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" +0000");
}

// Shown to the user in place of the service's own message, which goes to the log alone.
const QString kSttUnavailableText = QStringLiteral(
    "STT provider is currently unavailable on the server. Please try again later or contact the administrator.");
} // namespace

// ---- connection, token and capture set-up ----

QCoro::Task<void> RecordingSideEffects::connectWithTimeout(const CancellationToken& token)
{
    // connect() races the limit: whichever ends first cancels the other, and
    // the race returns only once connect() itself has returned, so a late
    // socket is never left open behind the caller's back.
    std::shared_ptr<WebSocketServiceProtocol> client = webSocketService;
    // Read once, so that the limit that was armed and the limit named in the error text agree even
    // if the field changes during the wait.
    const quint64 seconds = webSocketConnectTimeoutSeconds;
    // The attempt has a token of its own because two parties may end it. The timer must be able to
    // cut the connect without cancelling the caller's token, and a cancel of the caller's token is
    // passed on through the hook.
    const CancellationToken attempt;
    const int outerHook = token.onCancel([attempt]() { attempt.cancel(); });
    // Shared with the timer's callback and read after the wait. It is what tells a connect cut by
    // the limit from one that failed by itself, since both come back as an exception.
    auto timedOut = std::make_shared<bool>(false);
    const quint64 timer = Clock::shared().schedule(std::chrono::seconds(seconds), nullptr, [attempt, timedOut]() {
        *timedOut = true;
        attempt.cancel();
    });
    // The exception is kept rather than left to fly, so that success and failure both pass through
    // the clean-up below.
    std::exception_ptr failure;
    try {
        co_await client->connect(attempt);
    } catch (...) {
        failure = std::current_exception();
    }
    // Both must go before any way out. A timer left armed would still fire after the connect is
    // over, and a hook left on the caller's token would stay there for every connect made with it.
    Clock::shared().cancelScheduled(timer);
    token.removeOnCancel(outerHook);
    // A connect that came through counts, even when the limit or a cancel arrived at the same
    // moment. A caller that must not go on after a cancel has to look at its token itself.
    if (!failure)
        co_return;
    // The caller's cancel is asked about before the limit: when both have happened, the start was
    // stopped and must not be reported as a connection failure.
    if (token.isCancelled())
        throw TaskCancelled {};
    if (*timedOut) {
        // The limit is reported as a connection failure of kind timeout, which isServiceOutOfReach
        // counts as the service being away, not as a refusal. The exception that the cut connect
        // threw is dropped here, because it would only speak of a cancel.
        SocketFailure timeout;
        timeout.kind = SocketFailure::timeout;
        timeout.description = QStringLiteral("Connection timeout (%1s)").arg(seconds);
        throw WebSocketError(WebSocketError::connectionFailed, timeout);
    }
    std::rethrow_exception(failure);
}

bool RecordingSideEffects::shouldForceReauth(std::exception_ptr refreshError)
{
    return failureRequiresReauthentication(refreshError);
}

// Tells a service that cannot be reached, or is failing itself, from one that answered with a
// refusal. reportAccessTokenRenewalFailure asks it in order to choose between recording offline
// and aborting. The pointer must not be null.
bool RecordingSideEffects::isServiceOutOfReach(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const WebSocketError& e) {
        // Errors the service sent over an open connection are answers, so they never count as out
        // of reach.
        if (e.kind() != WebSocketError::connectionFailed)
            return false;
        const SocketFailure& cause = e.underlying();
        // A refused upgrade counts only from status 500 up: 503 means the service is down, while
        // 401 or 404 is an answer meant for this client.
        return cause.kind == SocketFailure::other || cause.kind == SocketFailure::timeout
            || (cause.kind == SocketFailure::upgradeRefused && cause.httpStatus >= 500);
    } catch (const AuthTransportError&) {
        // The token request got no answer at all.
        return true;
    } catch (const AuthError& e) {
        if (e.kind() == AuthError::Kind::networkError)
            return true;
        // These two kinds can carry an HTTP status and follow the same rule: 502 is out of reach,
        // 400 is not. Without a status there is no proof of a failing service, so the answer is
        // false.
        if (e.kind() == AuthError::Kind::serverError || e.kind() == AuthError::Kind::tokenExchangeFailed) {
            const auto status = e.httpStatusCode();
            return status && *status >= 500;
        }
        return false;
    } catch (...) {
        return false;
    }
}

// Has three outcomes: false to use the token as it is, true to renew it first, and an exception
// when there is none. In the last case the sign-in notification has already been posted, so the
// caller need not post it again.
bool RecordingSideEffects::accessTokenNeedsRenewal()
{
    std::shared_ptr<TokenStorageProtocol> storage = tokenStorage;
    // A missing storage is treated like a storage without a token. Past the next check the storage
    // is therefore known to exist, and it is used below without another test.
    const std::optional<QString> token = storage ? storage->accessToken() : std::nullopt;
    if (!token) {
        appLog(QStringLiteral("🔒 No access token available. Forcing re-auth..."), Level::warning, kCategory);
        NotificationCenter::shared().post(NotificationNames::authRequired);
        throw WebSocketError(WebSocketError::notAuthenticated);
    }
    // A token without a known expiry is taken as usable; if it is not, the service will say so.
    const std::optional<QDateTime> expiresAt = storage->accessTokenExpiresAt();
    if (!expiresAt)
        return false;
    // The margin is five seconds: a token with 5001 ms left is used, one with 5000 ms is renewed.
    // A token already past its time gives a negative distance and is renewed too.
    if (Clock::shared().wallNow().msecsTo(*expiresAt) > 5000)
        return false;
    appLog(QStringLiteral("🔄 Access token expired/expiring (expiresAt=") + utcStamp(*expiresAt)
            + QStringLiteral("), refreshing..."),
        Level::warning, kCategory);
    return true;
}

// Starts the renewal without waiting for it. The result comes back through the shared failure
// pointer, which stays null on success and is read by awaitAccessTokenRenewal once the task has
// ended. With report set, the task itself writes the log lines and posts the sign-in notification;
// without it, it stays silent and only stores the failure.
TaskHandle RecordingSideEffects::startAccessTokenRenewal(std::shared_ptr<std::exception_ptr> failure, bool report)
{
    // The renewal holds what it needs itself: it may outlive the start that
    // gave it up by the turn its wait takes to end.
    std::shared_ptr<TokenStorageProtocol> storage = tokenStorage;
    auto refresher = tokenRefresher;
    auto config = authConfig;
    // The lambda is no coroutine itself. It hands its captures by value to the static coroutine,
    // whose frame then owns them, so the renewal touches neither the lambda nor the handler after
    // that.
    return TaskHandle::start([storage, refresher, config, failure, report](CancellationToken giveUp) {
        return runAccessTokenRenewal(storage, refresher, config, failure, report, giveUp);
    });
}

QCoro::Task<void> RecordingSideEffects::runAccessTokenRenewal(std::shared_ptr<TokenStorageProtocol> storage,
    std::function<QCoro::Task<void>(std::shared_ptr<TokenStorageProtocol>)> refresher,
    std::optional<AuthService::Config> config, std::shared_ptr<std::exception_ptr> failure, bool report,
    CancellationToken giveUp)
{
    // Caught into a local first. Whether the failure may be published depends on the check below,
    // and a renewal that was given up must leave the shared pointer alone.
    std::exception_ptr error;
    try {
        auto refreshing = refreshAccessToken(storage, refresher, config, giveUp);
        co_await std::move(refreshing);
    } catch (...) {
        error = std::current_exception();
    }
    // Given up: the start has said why and gone on without it.
    if (giveUp.isCancelled())
        co_return;
    if (!error) {
        if (report)
            appLog(QStringLiteral("✅ Access token refreshed"), Level::info, kCategory);
        co_return;
    }
    if (report)
        reportAccessTokenRenewalFailure(error);
    *failure = error;
}

// Sorts a failed renewal into three cases, writes the matching log line and, in the first case
// alone, asks for a new sign-in. It throws nothing and stops nothing: the caller must still pass
// the failure on.
void RecordingSideEffects::reportAccessTokenRenewalFailure(std::exception_ptr failure)
{
    // The order of the tests counts. A failure that calls for a new sign-in is handled as such
    // even if isServiceOutOfReach would also accept it, because recording offline would not bring
    // the account back.
    if (shouldForceReauth(failure)) {
        appLog(QStringLiteral("🔒 Token refresh failed for expiring token (auth error). Forcing re-auth. Error: ")
                + fullErrorText(failure),
            Level::error, kCategory);
        NotificationCenter::shared().post(NotificationNames::authRequired);
    } else if (isServiceOutOfReach(failure)) {
        // The start goes on and records offline; the pending queue renews
        // the token once the service answers again.
        appLog(QStringLiteral("⚠️ Token refresh failed for expiring token (service unreachable). Keeping session "
                              "and recording offline. Error: ")
                + fullErrorText(failure),
            Level::warning, kCategory);
    } else {
        appLog(QStringLiteral("⚠️ Token refresh failed for expiring token (non-auth error). Keeping session and "
                              "aborting this recording. Error: ")
                + fullErrorText(failure),
            Level::warning, kCategory);
    }
}

namespace {

// Turns the end of a task into an event, so that one wait can be ended by the task, the stop or
// the limit. After a stop or the limit this helper lives on until the task ends; it owns its
// copies of both handles, and setting the event then wakes nobody.
QCoro::Task<void> wakeWhenFinished(TaskHandle task, AsyncEvent wake)
{
    co_await task.finished();
    wake.set();
}

} // namespace

QCoro::Task<void> RecordingSideEffects::awaitAccessTokenRenewal(
    TaskHandle renewal, std::shared_ptr<std::exception_ptr> failure, const CancellationToken& token)
{
    // Kept for the error text below, so that it names the limit as it was when the wait began.
    const quint64 seconds = webSocketConnectTimeoutSeconds;
    // False means that the wait ended before the renewal did, by the stop or by the limit. The
    // token tells which: a stop throws the cancel, and otherwise the time was up.
    const bool ended = co_await awaitWithinConnectLimit(renewal, token);
    if (!ended) {
        if (token.isCancelled())
            throw TaskCancelled {};
        // A renewal that took too long is given the error type of a request without an answer.
        // isServiceOutOfReach returns true for that type, so a slow service is treated like one
        // that is down.
        const std::exception_ptr timeout
            = std::make_exception_ptr(AuthTransportError(QStringLiteral("Token refresh timeout (%1s)").arg(seconds)));
        // Reported here because awaitWithinConnectLimit has cancelled the renewal, and a cancelled
        // renewal returns without reporting or storing anything.
        reportAccessTokenRenewalFailure(timeout);
        std::rethrow_exception(timeout);
    }
    // The renewal may have ended in the same moment as the stop. The stop wins, whatever the
    // renewal brought.
    if (token.isCancelled())
        throw TaskCancelled {};
    // Not reported again: a renewal that ended by itself has already done so if it was asked to.
    if (*failure)
        std::rethrow_exception(*failure);
}

QCoro::Task<bool> RecordingSideEffects::awaitWithinConnectLimit(TaskHandle task, const CancellationToken& token)
{
    // Skips the timer, the hook and the helper task when there is nothing to wait for.
    if (task.isFinished())
        co_return true;
    // Whichever comes first wakes the start: the task's end, the stop, or the
    // limit. The task itself is never waited for past them.
    const AsyncEvent wake;
    const int stopHook = token.onCancel([wake]() { wake.set(); });
    const quint64 timer = Clock::shared().schedule(
        std::chrono::seconds(webSocketConnectTimeoutSeconds), nullptr, [wake]() { wake.set(); });
    TaskHandle::start([task, wake](CancellationToken) { return wakeWhenFinished(task, wake); });
    co_await wake;
    // Whatever ended the wait, the timer and the hook are still registered unless they were the
    // cause, so both are taken back on each path.
    Clock::shared().cancelScheduled(timer);
    token.removeOnCancel(stopHook);
    // The task is asked, not which of the three woke this wait. A task that ended just as the
    // limit ran out therefore counts as ended, and its result is not thrown away.
    if (task.isFinished())
        co_return true;
    // Tells the task that its result is no longer wanted. It may still take a turn to end, which
    // is why the renewal owns everything it uses.
    task.cancel();
    co_return false;
}

QCoro::Task<bool> RecordingSideEffects::isBluetoothDevice(const QString& deviceID)
{
    bool isNumber = false;
    // toUInt also accepts a leading plus sign or spaces, so the first character is tested as well:
    // "42" passes, "+42" and " 42" do not. An empty text already fails the conversion, so at(0) is
    // never reached for it.
    deviceID.toUInt(&isNumber, 10);
    if (!isNumber || deviceID.isEmpty() || !deviceID.at(0).isDigit())
        co_return false;
    std::shared_ptr<AudioServiceProtocol> capture = audioService;
    if (!capture)
        co_return false;
    // An unknown transport compares unequal to bluetooth, so a device whose kind cannot be told is
    // left in use.
    const std::optional<AudioDeviceTransport> transport = co_await capture->inputDeviceTransport(deviceID);
    co_return transport == AudioDeviceTransport::bluetooth;
}

QCoro::Task<void> RecordingSideEffects::restoreMicIfSwitched()
{
    // The flag keeps this from undoing a choice it did not make: without a switch by
    // performAudioSetup the preferred input stays untouched. Clearing it at the end makes a second
    // call do nothing.
    if (!didSwitchMicForDualChannel)
        co_return;
    appLog(QStringLiteral("🎙️ Restoring mic to system default (Meeting Mode ended)"), Level::info, kCategory);
    // The input goes back to the system default, not to a microphone selected in the settings.
    // performAudioSetup reads that selection afresh on each start.
    if (audioService)
        audioService->setPreferredInputDeviceID(std::nullopt);
    didSwitchMicForDualChannel = false;
}

QCoro::Task<RecordingSideEffects::AudioSetupResult> RecordingSideEffects::performAudioSetup(
    bool meetingModeEnabled, CancellationToken token, std::chrono::steady_clock::time_point startAt)
{
    if (token.isCancelled())
        throw TaskCancelled {};
    // Held locally so that the same capture service is used across all the waits below.
    std::shared_ptr<AudioServiceProtocol> capture = audioService;
    // A missing value, an empty one and the word "default" all mean the system default. The choice
    // is made before startCapture, since the preferred device has to be set by the time capture
    // opens.
    const std::optional<QString> selected = UserDefaults::standard().string(QStringLiteral("selectedMicrophoneId"));
    if (selected && !selected->isEmpty() && *selected != QLatin1String("default")) {
        appLog(QStringLiteral("🎙️ User-selected microphone: id=") + *selected, Level::info, kCategory);
        capture->setPreferredInputDeviceID(*selected);
    } else {
        // The system default: a microphone chosen earlier is no longer preferred.
        capture->setPreferredInputDeviceID(std::nullopt);
    }

    bool didSwitch = false;
    if (meetingModeEnabled) {
        const std::optional<AudioDevice> input = co_await capture->getDefaultInputDevice();
        // The device is asked about only if there is one: without a default input the second half
        // is not evaluated and no switch is tried.
        const bool bluetooth = input && co_await isBluetoothDevice(input->id);
        if (bluetooth) {
            appLog(QStringLiteral("🎙️ Default input '") + input->name
                    + QStringLiteral("' is Bluetooth — looking for built-in mic"),
                Level::info, kCategory);
            const QList<AudioDevice> devices = co_await capture->getAvailableDevices();
            std::optional<AudioDevice> builtIn;
            for (const AudioDevice& device : devices) {
                // Devices without a plain number as their id are passed over before the query, in
                // line with isBluetoothDevice.
                bool isNumber = false;
                device.id.toUInt(&isNumber, 10);
                if (!isNumber)
                    continue;
                // The first built-in input in list order is taken and the search ends, which also
                // saves the remaining queries.
                if (co_await capture->inputDeviceTransport(device.id) == AudioDeviceTransport::builtIn) {
                    builtIn = device;
                    break;
                }
            }
            if (builtIn) {
                appLog(QStringLiteral("🎙️ Switching to built-in mic '") + builtIn->name + QStringLiteral("' (id=")
                        + builtIn->id + QStringLiteral(") for Meeting Mode"),
                    Level::info, kCategory);
                capture->setPreferredInputDeviceID(builtIn->id);
                didSwitch = true;
                // Known at once: a start that fails or is stopped from here on gives the input back.
                didSwitchMicForDualChannel = true;
            } else {
                appLog(QStringLiteral("⚠️ No built-in mic found — will use BT mic (audio quality may degrade)"),
                    Level::warning, kCategory);
            }
        } else if (input) {
            appLog(QStringLiteral("🎙️ Default input '") + input->name
                    + QStringLiteral("' is not Bluetooth — no mic switch needed"),
                Level::info, kCategory);
        }
    }

    // A start cancelled while the devices were asked about opens no capture.
    if (token.isCancelled())
        throw TaskCancelled {};
    // Has to come right before startCapture, because it applies to the next start only. The moment
    // given is the one at which the audio of this run is to begin.
    capture->alignNextStartTo(startAt);
    // Awaited on its own line: g++ 12 mishandles co_await inside a braced initialiser.
    Channel<AudioChunk> chunks = co_await capture->startCapture();
    AudioSetupResult result;
    result.audioStream = std::move(chunks);
    result.didSwitchMic = didSwitch;
    co_return result;
}

// Describes the recording as it is known at its start. The creation time is the moment of the key
// press, not of this call, and the length is 0 because nothing has been recorded yet.
PendingAudioMetadata RecordingSideEffects::earlyMetadata(const QString& id, const RecordingOrigin& origin, bool meeting)
{
    PendingAudioMetadata metadata;
    metadata.id = id;
    metadata.createdAt = origin.pressedAt;
    metadata.durationMs = 0;
    metadata.primaryLanguage = UserSettings::shared().primaryLanguage();
    // The setting uses the word "none" for no second language. It is turned into an unset field
    // here, so that readers of the metadata do not take the word for a language code.
    const QString secondary = UserSettings::shared().secondaryLanguage();
    if (secondary != QLatin1String("none"))
        metadata.secondaryLanguage = secondary;
    metadata.targetApp = origin.targetApp;
    metadata.targetAppPid = origin.targetAppPid;
    // A recording made without a known account is still kept, under the owner name "unknown".
    metadata.userId = origin.ownerId.value_or(QStringLiteral("unknown"));
    metadata.reason = QString::fromLatin1(PendingAudioMetadata::reasonInProgress);
    metadata.isMeetingMode = meeting;
    return metadata;
}

void RecordingSideEffects::saveEarlyMetadata(
    const std::shared_ptr<AudioFileWriter>& writer, const RecordingOrigin& origin, bool meeting)
{
    // Written beside the backup before any audio of the run is counted, so
    // that the pending queue finds the recording after a crash at any later
    // moment, as what its run decided.
    const PendingAudioMetadata metadata = earlyMetadata(writer->recordingId(), origin, meeting);
    // The id and the run tag are copied into the callback. The answer may come after the handler
    // has moved on to another run, and the log line must name the run that asked. The callback
    // does not use the handler, so it may also outlive it. A failed write is logged and does not
    // stop the recording.
    writer->queueMetadata(metadata, [id = metadata.id, tag = runTag()](bool saved) {
        if (saved)
            appLog(QStringLiteral("📁 Early metadata saved for crash recovery: ") + id + QLatin1Char(' ') + tag,
                Level::info, kCategory);
        else
            appLog(QStringLiteral("⚠️ Failed to save early metadata: the metadata file could not be written ") + tag,
                Level::warning, kCategory);
    });
}

// ---- timing ----

void RecordingSideEffects::logTimingSnapshot(const QString& phase)
{
    // Wrapped in an optional so that the table can refer to it in the same way as to the stored
    // moments.
    const std::optional<QDateTime> now = Clock::shared().wallNow();
    const QString session = QStringLiteral(" sessionId=") + currentSessionId.value_or(QStringLiteral("nil"));
    const QString tag = runTag();
    appLog(QStringLiteral("📈 Timing snapshot: ") + phase + QLatin1Char(' ') + tag + session, Level::info, kMetrics);
    // The rows hold references to the handler's fields, not copies. That works because the table
    // is built and read within one call without a wait in between.
    const struct {
        const char* label;
        const std::optional<QDateTime>& from;
        const std::optional<QDateTime>& to;
    } rows[] = {
        {"hotkey→now", recordingRequestedAt, now},
        {"hotkey→audioCaptureStarted", recordingRequestedAt, audioCaptureStartedAt},
        {"hotkey→firstChunk", recordingRequestedAt, audioFirstChunkReceivedAt},
        {"audioCaptureStarted→firstChunk", audioCaptureStartedAt, audioFirstChunkReceivedAt},
        {"hotkey→wsConnectStart", recordingRequestedAt, webSocketConnectStartedAt},
        {"hotkey→wsConnected", recordingRequestedAt, webSocketConnectedAt},
        {"wsConnectStart→wsConnected", webSocketConnectStartedAt, webSocketConnectedAt},
        {"hotkey→startSessionSent", recordingRequestedAt, startSessionSentAt},
        {"startSessionSent→sessionStarted", startSessionSentAt, sessionStartedAt},
        {"hotkey→sessionStarted", recordingRequestedAt, sessionStartedAt},
        {"sessionStarted→firstChunk", sessionStartedAt, audioFirstChunkReceivedAt},
        {"hotkey→firstPartial", recordingRequestedAt, firstPartialTranscriptAt},
        {"hotkey→firstFinal", recordingRequestedAt, firstFinalTranscriptAt},
    };
    for (const auto& row : rows) {
        // A row appears once both of its ends are known, so the list grows from one snapshot of a
        // run to the next.
        if (!row.from || !row.to)
            continue;
        // A distance can be negative. With a first chunk at 200 ms and the session confirmed at
        // 900 ms after the key press, sessionStarted→firstChunk reads -700ms, which means that the
        // audio was held back for that long.
        appLog(QStringLiteral("⏱️ ") + QString::fromUtf8(row.label) + QLatin1Char('=')
                + QString::number(row.from->msecsTo(*row.to)) + QStringLiteral("ms ") + tag + session,
            Level::info, kMetrics);
    }
}

// ---- audio streaming and the held-back audio ----

void RecordingSideEffects::resetBufferedAudio()
{
    // The list and its byte count must change together: bufferAudioChunk trims by the count, and a
    // stale one would make it drop audio too early or too late.
    bufferedAudioChunks.remove(0, bufferedAudioChunks.size()); // keeps the storage
    bufferedAudioBytes = 0;
}

void RecordingSideEffects::startAudioStreaming(Channel<AudioChunk> stream, ActionStream::Continuation continuation)
{
    appLog(QStringLiteral("🎵 Starting audio streaming task ") + runTag() + QStringLiteral(" backend=")
            + audioBackendName(),
        Level::info, kCategory);
    // Without the gate, the chunks are sent without a speech flag.
    startMicrophoneStreamTask(std::move(stream), std::move(continuation), false);
}

void RecordingSideEffects::startMicrophoneStreamTask(
    Channel<AudioChunk> stream, ActionStream::Continuation continuation, bool gated)
{
    // Shared because two parties use the channel: the loop that reads it and the cancel hook that
    // ends it.
    auto chunks = std::make_shared<Channel<AudioChunk>>(std::move(stream));
    // The task does not keep the handler alive. It locks the pointer anew for each chunk and ends
    // when the handler is gone. The run id is copied beside it, so that a task still draining its
    // channel can tell whether the handler has moved on to another run.
    std::weak_ptr<RecordingSideEffects> weak = weak_from_this();
    std::shared_ptr<WebSocketServiceProtocol> client = webSocketService;
    const std::optional<QString> runId = recordingRunId;
    // A task held here before is released, not cancelled: whoever replaces a
    // running task cancels it first.
    audioStreamTask = TaskHandle::start([weak, chunks, continuation, client, gated, runId](
                                            CancellationToken token) -> QCoro::Task<void> {
        // A cancel ends the wait for the next chunk at once; what capture had
        // delivered by then (its last, short chunk after a stop) is still read.
        const int hook = token.onCancel([chunks]() { chunks->continuation().finish(); });
        const QString what = gated ? QStringLiteral("mic") : QStringLiteral("audio");
        // Counts from 1 and covers each chunk taken up before a cancel, including those then held
        // back or kept for offline use. The log lines and the bookkeeping go by this number.
        qint64 number = 0;
        int holdLeft = 0;
        bool cancelNoted = false;
        while (true) {
            std::optional<AudioChunk> chunk = co_await chunks->next();
            if (!chunk)
                break;
            // After a cancel the loop does not leave at once but drains the channel, so the backup
            // gets the end of the recording. The warning is written for the first such chunk, not
            // for each.
            if (token.isCancelled()) {
                if (!gated && !cancelNoted) {
                    appLog(QStringLiteral("⚠️ Audio streaming task cancelled after ") + QString::number(number)
                            + QStringLiteral(" chunks"),
                        Level::warning, kCategory);
                }
                cancelNoted = true;
                // The run ends: the chunk goes to its backup only, unsent.
                auto self = weak.lock();
                // Compared with the run the task began in: after a new start, audioFileWriter
                // belongs to the new recording, and a late chunk of the old one must not end up in
                // it.
                if (self && self->recordingRunId == runId)
                    self->noteCapturedChunk(*chunk);
                continue;
            }
            ++number;
            // Told before the chunk is held back or sent, so the level display moves while the
            // connection is still being made and in an offline run.
            continuation.yield(RecordingAction::audioLevelUpdated(chunk->level));
            auto self = weak.lock();
            if (!self)
                break;
            const bool send = co_await self->audioStreamChunkBookkeeping(*chunk, number, continuation);
            // The strong reference is given up before the send, which may take long. Holding it
            // would keep the handler alive for as long as the network does.
            self.reset();
            if (!send)
                continue;
            // Two-channel runs send each microphone chunk with the noise gate's
            // speech flag. Chunks not sent now (offline, or held back before the
            // session) leave the gate as it was.
            std::optional<bool> speech;
            // Stays unset without the gate, so that the send can tell "no flag" from "no speech".
            if (gated) {
                speech = noiseGateHasSpeech(chunk->data, kNoiseGateThreshold, kNoiseGateHold, holdLeft);
                // The first five chunks and then each hundredth are logged, enough to judge the
                // gate without flooding the log.
                if (number < 6 || number % 100 == 0)
                    appLog(QStringLiteral("🔊 Mic chunk #") + QString::number(number) + QStringLiteral(" rms=")
                            + QString::asprintf("%.4f", chunkLoudness(chunk->data)) + QStringLiteral(" has_speech=")
                            + flag(*speech),
                        Level::info, kCategory);
            }
            // A failed send costs this one chunk on the wire and the loop goes on. The bookkeeping
            // has already written the chunk to the backup if one is open. audioChunkCaptured is
            // yielded after a successful send only, so it stands for audio that was handed over.
            try {
                co_await client->sendAudio(*chunk, speech);
                continuation.yield(RecordingAction::audioChunkCaptured(*chunk));
            } catch (const std::exception& error) {
                appLog(QStringLiteral("⚠️ Failed to send ") + what + QStringLiteral(" chunk #")
                        + QString::number(number) + QStringLiteral(": ") + describeError(error),
                    Level::warning, kCategory);
            }
        }
        // The hook holds the channel and would otherwise stay on the token after the loop has
        // ended.
        token.removeOnCancel(hook);
        const auto self = weak.lock();
        appLog((gated ? QStringLiteral("🎵 Mic audio streaming ended, sent ")
                      : QStringLiteral("🎵 Audio streaming ended, sent "))
                + QString::number(number) + (gated ? QStringLiteral(" chunks (") : QStringLiteral(" total chunks ("))
                + QString::number(self ? self->observedAudioBytes : 0) + QStringLiteral(" bytes)"),
            Level::info, kCategory);
        // Nobody ended the stream: capture itself stopped (the device or the
        // sound server went away) while the run goes on. Before the first
        // chunk the first-chunk watchdog is still on watch and deals with it.
        // A press's microphone closed at its release ended no run: its stop follows.
        const bool captureLost = self && !token.isCancelled() && self->recordingRunId == runId
            && !self->isStoppingRecording && !self->didLogRunEndMarker && self->audioFirstChunkReceivedAt
            && !self->m_runMicrophoneClosed;
        if (captureLost) {
            // This task ends the run: no road is to wait for it.
            self->audioStreamTask.reset();
            co_await self->abortRecordingAfterCaptureLoss(continuation);
        }
    });
}

// Decides whether a chunk counts as speech and lets the gate close late, so that quiet word
// endings are not cut. With a hold of 3, the loudness values 0.02, 0.001, 0.001, 0.001, 0.001 give
// true, true, true, true, false, while holdLeft goes 3, 2, 1, 0, 0. Each loud chunk refills the
// hold. The counter belongs to the caller and must be kept from one chunk to the next.
bool RecordingSideEffects::noiseGateHasSpeech(const QByteArray& pcm, double threshold, int hold, int& holdLeft)
{
    const double rms = chunkLoudness(pcm);
    if (rms >= threshold) {
        holdLeft = hold;
        return true;
    }
    if (holdLeft > 0) {
        --holdLeft;
        return true;
    }
    return false;
}

double RecordingSideEffects::chunkLoudness(const QByteArray& pcm)
{
    // Summed in single precision, as the service's own gate does.
    const qsizetype count = pcm.size() / 2;
    // An empty chunk is silence. Without this check the mean below would divide zero by zero. The
    // count above is in samples of two bytes, so an odd byte at the end is left out.
    if (count == 0)
        return 0.0;
    float sum = 0;
    for (qsizetype i = 0; i < count; ++i) {
        const float sample = float(qFromLittleEndian<qint16>(pcm.constData() + i * 2));
        sum += sample * sample;
    }
    // The root mean square, scaled to a range of 0 to 1. Samples of ±16384 throughout give 0.5,
    // and the gate's threshold of 0.008 corresponds to about 262 in sample units.
    return double(std::sqrt(sum / float(count)) * (1.0f / 32768.0f));
}

void RecordingSideEffects::startMergedAudioStreaming(
    Channel<AudioChunk> micStream, ActionStream::Continuation continuation)
{
    // The system stream has to be opened and stored before this call. Without it the run goes on
    // with the microphone alone, ungated, as an ordinary recording.
    if (!pendingSystemStream) {
        appLog(QStringLiteral("⚠️ No system audio stream available, falling back to mic only"), Level::warning,
            kCategory);
        startAudioStreaming(std::move(micStream), std::move(continuation));
        return;
    }
    std::optional<Channel<AudioChunk>> system = std::move(pendingSystemStream);
    // Moving from an optional leaves it engaged around an emptied channel. The reset is what keeps
    // a later run from finding it and taking it for a fresh stream.
    pendingSystemStream.reset();
    appLog(QStringLiteral("🎵 Starting merged audio streaming (mic + system) with noise gate ") + runTag(), Level::info,
        kCategory);
    // The continuation is copied here, not moved, because the system channel's task yields into
    // the same stream.
    startMicrophoneStreamTask(std::move(micStream), continuation, true);

    // The system channel, from the start of the run.
    startSystemAudioStreamIntoSession(std::move(*system), continuation, SystemStreamRoad::atStart);
}

QCoro::Task<bool> RecordingSideEffects::audioStreamChunkBookkeeping(
    const AudioChunk& chunk, qint64 chunkCount, ActionStream::Continuation continuation)
{
    // Comes first, so that the counters and the backup have the chunk whichever way the method
    // returns. The return value says one thing: whether the caller is to send the chunk now.
    noteCapturedChunk(chunk);

    const QDateTime now = Clock::shared().wallNow();
    // True once per capture, since a capture restart clears the field. The watchdog is disarmed
    // here, at the first proof that the microphone delivers.
    if (!audioFirstChunkReceivedAt) {
        audioFirstChunkReceivedAt = now;
        stopFirstAudioChunkWatchdog();
        appLog(QStringLiteral("✅ Audio input detected (first chunk received) ") + runTag(), Level::info, kCategory);
        logTimingSnapshot(QStringLiteral("first_audio_chunk"));
    }
    audioLastChunkReceivedAt = now;

    const QString level = QString::asprintf("%.2f", double(chunk.level));
    if (chunkCount == 1) {
        appLog(QStringLiteral("📤 First audio chunk received! size=") + QString::number(chunk.data.size())
                + QStringLiteral(" bytes level=") + level + QLatin1Char(' ') + runTag(),
            Level::info, kCategory);
    } else if (chunkCount % 10 == 0) {
        appLog(QStringLiteral("📤 Sent ") + QString::number(chunkCount) + QStringLiteral(" audio chunks, level: ")
                + level + QLatin1Char(' ') + runTag(),
            Level::info, kCategory);
    }

    // An offline run neither sends nor holds back: its audio lives in the backup alone, so the
    // buffer does not fill up for a session that will not come.
    if (isOfflineRecording)
        co_return false;
    // No session yet, or one that was lost and asked for again. The snapshot is written while the
    // buffer is still empty, that is for the first held chunk and not for each one.
    if (!currentSessionId) {
        if (bufferedAudioChunks.isEmpty())
            logTimingSnapshot(QStringLiteral("buffering_audio_before_session_started"));
        bufferAudioChunk(chunk);
        co_return false;
    }
    // The held audio has to go out before this chunk, or the service would get the recording out
    // of order. The flush is awaited for that reason, not started beside the send.
    if (!bufferedAudioChunks.isEmpty()) {
        logTimingSnapshot(QStringLiteral("flush_buffered_audio(") + QString::number(bufferedAudioChunks.size())
            + QStringLiteral("_chunks)"));
        co_await flushBufferedAudioIfPossible(continuation);
    } else if (m_flushDone) {
        // Another caller is still sending the held audio: this chunk follows it.
        co_await flushBufferedAudioIfPossible(continuation);
    }
    co_return true;
}

// The one place where microphone audio is counted and written to the backup. The streaming task
// reaches it for chunks of a running recording through the bookkeeping, and for those after a
// cancel directly. It comes before any sending, so a network failure takes nothing from the
// backup.
void RecordingSideEffects::noteCapturedChunk(const AudioChunk& chunk)
{
    observedAudioChunks += 1;
    observedAudioBytes += chunk.data.size();
    lastObservedAudioLevel = chunk.level;
    if (audioFileWriter)
        audioFileWriter->writeChunk(chunk.data);
}

// Appends first, then drops from the front until the total fits the cap again. With a cap of 1000
// bytes and chunks of 300, the fourth brings the total to 1200, so the oldest goes and 900 remain.
// A single chunk larger than the cap drops everything including itself. What is dropped here is
// lost to the live session, not to the backup.
void RecordingSideEffects::bufferAudioChunk(const AudioChunk& chunk)
{
    bufferedAudioChunks.append(chunk);
    bufferedAudioBytes += chunk.data.size();
    if (bufferedAudioBytes <= maxBufferedAudioBytes)
        return;
    qint64 dropped = 0;
    while (bufferedAudioBytes > maxBufferedAudioBytes && !bufferedAudioChunks.isEmpty()) {
        bufferedAudioBytes -= bufferedAudioChunks.takeFirst().data.size();
        ++dropped;
    }
    if (dropped > 0) {
        appLog(QStringLiteral("⚠️ Buffered audio exceeded cap (") + QString::number(maxBufferedAudioBytes)
                + QStringLiteral(" bytes). Dropped ") + QString::number(dropped)
                + QStringLiteral(" oldest chunks. bufferedChunks=") + QString::number(bufferedAudioChunks.size())
                + QStringLiteral(" bufferedBytes=") + QString::number(bufferedAudioBytes) + QLatin1Char(' ') + runTag(),
            Level::warning, kCategory);
    }
}

QCoro::Task<void> RecordingSideEffects::flushBufferedAudioIfPossible(ActionStream::Continuation continuation)
{
    // One flush sends at a time; a second caller waits for it and then finds
    // the buffer empty or holding only what arrived since.
    while (m_flushDone) {
        // Copied out of the field, because the running flush clears the field before it sets the
        // event.
        const AsyncEvent running = *m_flushDone;
        co_await running;
    }
    // Looked at after the wait, since the session may have ended or the buffer been emptied in the
    // meantime.
    if (!currentSessionId || bufferedAudioChunks.isEmpty())
        co_return;
    appLog(QStringLiteral("📤 Flushing ") + QString::number(bufferedAudioChunks.size())
            + QStringLiteral(" buffered chunks after session_started"),
        Level::info, kCategory);
    std::shared_ptr<WebSocketServiceProtocol> client = webSocketService;
    const AsyncEvent done;
    // Nothing waits between the check that no flush is running and this line, so two callers
    // cannot both get here. From now on, others wait on the event.
    m_flushDone = done;
    // Goes round again for chunks that were held back during the sends, so the buffer is empty
    // when the flush reports its end.
    while (!bufferedAudioChunks.isEmpty()) {
        // The batch leaves the buffer before its first send.
        const QList<AudioChunk> batch = bufferedAudioChunks;
        resetBufferedAudio();
        for (const AudioChunk& chunk : batch) {
            // A chunk that fails is logged and not put back; the ones after it are still tried.
            // Held chunks are sent without a speech flag, in two-channel runs too.
            try {
                co_await client->sendAudio(chunk);
                continuation.yield(RecordingAction::audioChunkCaptured(chunk));
            } catch (const std::exception& error) {
                appLog(QStringLiteral("⚠️ Failed to send buffered audio chunk: ") + describeError(error),
                    Level::warning, kCategory);
            }
        }
    }
    // Cleared before the event is set, so that a woken caller finds no flush running and does not
    // wait on an event that has already passed.
    m_flushDone.reset();
    done.set();
}

void RecordingSideEffects::finishStartRecordingStreamIfActive(const QString& reason)
{
    if (!startRecordingContinuation)
        return;
    appLog(QStringLiteral("🧹 Finishing startRecording stream ") + runTag() + QStringLiteral(" reason=") + reason,
        Level::info, kCategory);
    // Taken out of the field before the stream is finished. Whatever reacts to the end finds the
    // field empty, and a second call does nothing, so the different ways of ending a run may each
    // call this.
    const ActionStream::Continuation continuation = *startRecordingContinuation;
    startRecordingContinuation.reset();
    continuation.finish();
}

// Deletes the backups of both channels, so it may be called only when nobody needs them any more.
// The abort without any audio uses it too, as there is nothing in them worth keeping. Each writer
// is finalized before its files are removed, and a missing one is skipped.
void RecordingSideEffects::cleanupAudioFileWriter()
{
    if (audioFileWriter) {
        audioFileWriter->finalize();
        audioFileWriter->deleteFiles();
        audioFileWriter.reset();
    }
    if (systemAudioFileWriter) {
        systemAudioFileWriter->finalize();
        systemAudioFileWriter->deleteFiles();
        systemAudioFileWriter.reset();
    }
    appLog(QStringLiteral("🗑️ Audio backup file cleaned up (recording succeeded) ") + runTag(), Level::debug,
        kCategory);
}

// ---- first-chunk watchdog ----

void RecordingSideEffects::stopFirstAudioChunkWatchdog()
{
    if (firstAudioChunkWatchdogTask)
        firstAudioChunkWatchdogTask->cancel();
    firstAudioChunkWatchdogTask.reset();
}

void RecordingSideEffects::startFirstAudioChunkWatchdog(ActionStream::Continuation continuation)
{
    // Ends an earlier watchdog first, so that one window runs at a time. On a restart this is
    // called from the old watchdog itself, which then returns at once.
    stopFirstAudioChunkWatchdog();
    std::weak_ptr<RecordingSideEffects> weak = weak_from_this();
    firstAudioChunkWatchdogTask = TaskHandle::start([weak, continuation](CancellationToken token) {
        return runFirstAudioChunkWatchdog(weak, continuation, token);
    });
}

QCoro::Task<void> RecordingSideEffects::runFirstAudioChunkWatchdog(
    std::weak_ptr<RecordingSideEffects> weak, ActionStream::Continuation continuation, CancellationToken token)
{
    std::shared_ptr<RecordingSideEffects> self = weak.lock();
    if (!self)
        co_return;
    const quint64 windowNs = self->firstAudioChunkTimeoutNs;
    // The division drops anything below a millisecond: 2,500,000,000 ns becomes a wait of 2500 ms.
    co_await sleepFor(std::chrono::milliseconds(windowNs / 1'000'000), token);
    // Three reasons to do nothing: the watchdog was disarmed, a stop is under way, or audio came
    // after all.
    if (token.isCancelled() || self->isStoppingRecording || self->audioFirstChunkReceivedAt)
        co_return;

    const QString window = shortestDouble(double(windowNs) / 1e9);
    const QString mic = co_await self->micTag();
    const QString facts = QLatin1Char(' ') + self->runTag() + QStringLiteral(" backend=") + self->audioBackendName()
        + QLatin1Char(' ') + mic;
    const QString noChunks = QStringLiteral("Audio capture produced no chunks (no callbacks) within ") + window;
    // With a maximum of 1, the first silent window leads to a restart and the second one to the
    // abort.
    if (self->firstAudioChunkRestartAttempts >= self->maxFirstAudioChunkRestartAttempts) {
        appLog(QStringLiteral("❌ ") + noChunks + QLatin1Char('s') + facts, Level::error, kCategory);
        co_await self->abortRecordingDueToNoAudio(continuation);
        co_return;
    }
    // Counted before the attempt, so that the limit holds for restarts that fail as well.
    self->firstAudioChunkRestartAttempts += 1;
    appLog(QStringLiteral("⚠️ ") + noChunks + QStringLiteral("s. Restart attempt #")
            + QString::number(self->firstAudioChunkRestartAttempts) + facts,
        Level::warning, kCategory);
    if (co_await self->restartAudioCaptureAfterNoFirstChunk(continuation)) {
        // A fresh window in a new task; this one ends here.
        self->startFirstAudioChunkWatchdog(continuation);
        co_return;
    }
    // Reached when the restart did not succeed. It also answers false when a stop began meanwhile;
    // the abort below then sees the stopping flag and leaves the run to that stop.
    appLog(QStringLiteral("❌ ") + noChunks + QLatin1Char('s') + facts, Level::error, kCategory);
    co_await self->abortRecordingDueToNoAudio(continuation);
}

QCoro::Task<bool> RecordingSideEffects::restartAudioCaptureAfterNoFirstChunk(ActionStream::Continuation continuation)
{
    if (isStoppingRecording)
        co_return false;
    // Keeps the handler alive over the waits that follow, whoever else lets go of it.
    std::shared_ptr<RecordingSideEffects> keepAlive = shared_from_this();
    const QString mic = co_await micTag();
    const QString facts = runTag() + QStringLiteral(" backend=") + audioBackendName() + QLatin1Char(' ') + mic;
    appLog(QStringLiteral("🔄 Restarting audio capture (no callbacks) ") + facts, Level::warning, kCategory);
    std::shared_ptr<AudioServiceProtocol> capture = audioService;
    co_await stopRunMicrophone();
    if (audioStreamTask)
        audioStreamTask->cancel();
    audioStreamTask.reset();
    // Without this the new watchdog would take the moment of an earlier capture for proof that the
    // new one delivers. The held chunks go for the same reason: the new capture begins the
    // recording anew.
    audioFirstChunkReceivedAt.reset();
    audioLastChunkReceivedAt.reset();
    resetBufferedAudio();
    co_await sleepFor(std::chrono::milliseconds(150));
    // A stop may have begun during the waits above. It must not be followed by a freshly opened
    // microphone.
    if (isStoppingRecording)
        co_return false;

    // Declared outside the try block because the stream is used after it. Both handlers return, so
    // it is set whenever the code gets past them.
    std::optional<Channel<AudioChunk>> chunks;
    // Nothing of the first capture was kept: the new one begins at the press
    // as the first would have, level with a meeting's other channel.
    capture->alignNextStartTo(runPressedMoment());
    try {
        chunks = co_await capture->startCapture();
    } catch (const AudioServiceError& error) {
        appLog(QStringLiteral("❌ Audio capture restart failed ") + runTag()
                + QStringLiteral(" type=AudioServiceError nsDomain=Murmelo.AudioServiceError nsCode=")
                + QString::number(int(error.value())) + QStringLiteral(" err=") + error.errorDescription(),
            Level::error, kCategory);
        co_return false;
    } catch (const std::exception& error) {
        appLog(QStringLiteral("❌ Audio capture restart failed ") + runTag()
                + QStringLiteral(" type=Error nsDomain=Murmelo.Error nsCode=0 err=") + describeError(error),
            Level::error, kCategory);
        co_return false;
    }
    startAudioStreaming(std::move(*chunks), continuation);
    appLog(QStringLiteral("✅ Audio capture restarted (waiting for chunks)... ") + runTag(), Level::info, kCategory);
    co_return true;
}

QCoro::Task<void> RecordingSideEffects::abortRecordingDueToNoAudio(ActionStream::Continuation continuation)
{
    // The flag is tested and set without a wait in between. A stop and this abort can therefore
    // not both take the run apart.
    if (isStoppingRecording)
        co_return;
    std::shared_ptr<RecordingSideEffects> keepAlive = shared_from_this();
    isStoppingRecording = true;
    // This road ends the run and its start stream: a start that fails because
    // of it (its connect is cut by the disconnect below) leaves both to it.
    m_abortingRunId = recordingRunId;
    // Ends the pause below once nobody reads the run's stream any more (a quit).
    const CancellationToken streamEnded = m_startStreamEnded.value_or(CancellationToken {});
    const QString mic = co_await micTag();
    appLog(QStringLiteral("🧯 Aborting recording: no audio callbacks detected ") + runTag()
            + QStringLiteral(" backend=") + audioBackendName() + QLatin1Char(' ') + mic,
        Level::error, kCategory);
    cancelSessionLimitTask();
    stopFirstAudioChunkWatchdog();
    resetBufferedAudio();
    std::shared_ptr<AudioServiceProtocol> capture = audioService;
    // Every capture of the run, the computer's audio of a meeting too.
    co_await releaseRunCaptures(true);
    if (audioStreamTask)
        audioStreamTask->cancel();
    audioStreamTask.reset();
    if (messageStreamTask)
        messageStreamTask->cancel();
    messageStreamTask.reset();
    if (webSocketService)
        webSocketService->disconnect();
    cleanupAudioFileWriter();

    // Brings the session fields back to the state between two runs. The starting and stopping
    // flags are cleared before the pause below, so a new recording can begin while the error is
    // still on screen.
    currentSessionId.reset();
    sessionStartTime.reset();
    sessionEndedReceivedAt.reset();
    lastSessionEndedMetricsId.reset();
    serverSessionLimitSeconds.reset();
    isCommandProcessingInProgress = false;
    isStartingRecording = false;
    isStoppingRecording = false;
    textAlreadyInjectedInSession = false;

    // The device name is only for the error text. If there is no direct answer, the list is
    // searched for the entry marked as default, and failing that the text says "Unknown".
    std::optional<AudioDevice> device = co_await capture->getDefaultInputDevice();
    if (!device) {
        const QList<AudioDevice> devices = co_await capture->getAvailableDevices();
        for (const AudioDevice& candidate : devices) {
            if (candidate.isDefault) {
                device = candidate;
                break;
            }
        }
    }
    const QString name = device ? device->name : QStringLiteral("Unknown");
    const QString text = RecordingText::format(RecordingText::t(QStringLiteral("error.noAudioFromMic")), name);
    logRunEndMarker(QStringLiteral("audio_no_callbacks"), Level::error);
    endAbortedRun();
    // Remembered to tell after the pause whether another run has taken over.
    const std::optional<QString> runId = recordingRunId;
    continuation.yield(RecordingAction::audioCaptureFailed(text));
    // The full three seconds (the watchdog that runs this was disarmed
    // above), unless nobody reads the run's stream any more.
    co_await sleepFor(std::chrono::seconds(3), streamEnded);
    // A start made meanwhile owns the store's state: its run is not reset.
    if (recordingRunId == runId && !isStartingRecording)
        continuation.yield(RecordingAction::reset());
    if (m_abortingRunId == runId)
        m_abortingRunId.reset();
    continuation.finish();
}

// ---- server message loop ----

void RecordingSideEffects::startMessageLoop(ActionStream::Continuation continuation)
{
    std::weak_ptr<RecordingSideEffects> weak = weak_from_this();
    // Each loop gets its own serial. A new loop replaces the handle of the old one without
    // cancelling it, so the old loop may still end later; by comparing serials it finds that it is
    // no longer the current one and keeps quiet about its connection.
    const quint64 loop = ++m_messageLoopSerial;
    m_liveConnectionEnded = false;
    messageStreamTask = TaskHandle::start([weak, continuation, loop](CancellationToken token) {
        return runMessageLoop(weak, continuation, token, loop);
    });
}

QCoro::Task<void> RecordingSideEffects::runMessageLoop(std::weak_ptr<RecordingSideEffects> weak,
    ActionStream::Continuation continuation, CancellationToken token, quint64 loop)
{
    // Gives up the turn first, so the caller of startMessageLoop finishes its own before messages
    // are taken from the client.
    co_await NextTurn {};
    std::shared_ptr<Channel<ServerMessage>> messages;
    if (auto self = weak.lock())
        messages = std::make_shared<Channel<ServerMessage>>(self->webSocketService->receiveMessages());
    if (!messages || token.isCancelled())
        co_return;
    // A cancel ends the wait for the next message; its end stops the client's receiving.
    const int hook = token.onCancel([messages]() { messages->terminate(); });
    bool streamEnded = false;
    while (true) {
        std::optional<ServerMessage> message = co_await messages->next();
        // Checked before the message is looked at: a message that arrives together with a cancel
        // is dropped. The audio loop does the opposite and still reads what was delivered, because
        // there it is part of the recording.
        if (token.isCancelled())
            break;
        if (!message) {
            streamEnded = true;
            break;
        }
        // Locked for one message at a time, so that a loop waiting for the next one does not keep
        // the handler alive.
        auto self = weak.lock();
        if (!self)
            break;
        // An unexpected end of the connection is told as a message; the
        // stream itself stays open.
        const bool lost = std::holds_alternative<ServerMessages::ConnectionLost>(*message);
        // False means that the handler has already ended the run over an error. The loop then
        // leaves without reporting a lost connection, as streamEnded is still unset.
        if (!co_await self->handleServerMessageInLoop(std::move(*message), continuation))
            break;
        if (lost && self->m_messageLoopSerial == loop)
            self->liveConnectionEnded();
    }
    token.removeOnCancel(hook);
    auto self = weak.lock();
    if (!self || token.isCancelled())
        co_return;
    // The stream ended with its connection: a stop waiting for the session's
    // end looks at the connection now, not at its next poll.
    if (self->stopRoadWake)
        self->stopRoadWake->cancel();
    // A newer loop's start ends this stream too: only the latest loop's end
    // tells of the handler's connection.
    if (streamEnded && self->m_messageLoopSerial == loop)
        self->liveConnectionEnded();
}

void RecordingSideEffects::liveConnectionEnded()
{
    m_liveConnectionEnded = true;
    // The stop's deferral, when it is taken later, sees the flag instead.
    if (meetingDeferredFinalization && !(webSocketService && webSocketService->isConnected()))
        keepDeferredMeetingForItsAccount(MeetingKeep::connectionLost);
}

QCoro::Task<bool> RecordingSideEffects::handleServerMessageInLoop(
    ServerMessage message, ActionStream::Continuation continuation)
{
    namespace M = ServerMessages;
    // Several branches wait, and the handler must live through them even if its owner lets go of
    // it.
    std::shared_ptr<RecordingSideEffects> keepAlive = shared_from_this();
    const QDateTime now = Clock::shared().wallNow();

    // The messages whose handling has to wait are taken out one by one before the visit. A lambda
    // inside std::visit could not suspend this coroutine; the rest need no wait and are handled
    // there in one go.
    if (auto* started = std::get_if<M::SessionStarted>(&message)) {
        co_await handleSessionStartedMessage(*started, continuation);
        co_return true;
    }
    if (auto* error = std::get_if<M::Error>(&message))
        co_return co_await handleServerError(error->error, continuation);
    if (auto* ended = std::get_if<M::SessionEnded>(&message)) {
        appLog(QStringLiteral("📨 Session ended, metricsId: ") + ended->metricsId.value_or(QStringLiteral("nil")),
            Level::info, kCategory);
        // Stored before the deferred finalization runs, so that code which looks at these fields
        // during that wait already finds the session ended.
        sessionEndedReceivedAt = now;
        lastSessionEndedMetricsId = ended->metricsId;
        if (meetingDeferredFinalization) {
            appLog(QStringLiteral("✅ session_ended received — triggering deferred meeting finalization ") + runTag(),
                Level::info, kCategory);
            co_await completeDeferredMeetingFinalization(ended->metricsId, false);
        }
        continuation.yield(RecordingAction::sessionEnded(ended->metricsId));
        co_return true;
    }
    if (auto* complete = std::get_if<M::DiarizationComplete>(&message)) {
        appLog(QStringLiteral("📨 diarization_complete task=") + complete->taskId + QStringLiteral(" session=")
                + complete->sessionId + QStringLiteral(" speakers=") + QString::number(complete->speakerCount)
                + QStringLiteral(" segs=") + QString::number(qint64(complete->segments.size())),
            Level::info, kCategory);
        co_await applyDiarizationResult(complete->taskId, complete->sessionId, complete->segments,
            complete->speakerCount, complete->plainText, complete->summary, complete->actionItems);
        co_return true;
    }
    if (auto* failed = std::get_if<M::DiarizationFailed>(&message)) {
        appLog(
            QStringLiteral("⚠️ diarization_failed task=") + failed->taskId + QStringLiteral(": ") + failed->error,
            Level::warning, kCategory);
        co_await markDiarizationFailed(failed->taskId);
        co_return true;
    }

    std::visit(
        Overloaded {
            [&](const M::Connected&) { appLog(QStringLiteral("📨 Message: Connected"), Level::info, kCategory); },
            [&](const M::PartialTranscript& m) {
                // Only the first one of a run sets the moment and writes a snapshot; the ones
                // after it would distort the distance from the key press.
                if (!firstPartialTranscriptAt) {
                    firstPartialTranscriptAt = now;
                    logTimingSnapshot(QStringLiteral("first_partial_transcript"));
                }
                appLog(QStringLiteral("📨 Partial transcript (ignored for v3 UI): ") + lengthNote(m.text)
                        + QStringLiteral("..."),
                    Level::info, kCategory);
            },
            [&](const M::FinalTranscript& m) {
                if (!firstFinalTranscriptAt) {
                    firstFinalTranscriptAt = now;
                    logTimingSnapshot(QStringLiteral("first_final_transcript"));
                }
                QString line = QStringLiteral("📨 FINAL transcript (ignored for v3 UI)");
                if (m.result.speaker)
                    line += QStringLiteral(" [") + *m.result.speaker + QLatin1Char(']');
                if (m.result.sourceChannel)
                    line += QStringLiteral(" ch=") + *m.result.sourceChannel;
                appLog(line + QStringLiteral(": ") + lengthNote(m.result.text), Level::info, kCategory);
            },
            [&](const M::LanguageDetected& m) {
                appLog(QStringLiteral("📨 Language detected: ") + m.language + QStringLiteral("' confidence: ")
                        + shortestFloat(m.confidence) + QLatin1Char(')'),
                    Level::info, kCategory);
                // The switch needs a confidence of at least 0.7, with 0.7 itself being enough, and
                // a language different from the current one, so a repeated detection does not
                // write the setting again.
                UserSettings& settings = UserSettings::shared();
                const QString current = settings.primaryLanguage();
                // Only a language the service is asked for by name can become the
                // primary one; anything else would break the next session request.
                if (m.confidence >= 0.7f && !m.language.isEmpty() && m.language != QLatin1String("multi")
                    && m.language != current && SupportedLanguages::nativeNameByCode().contains(m.language)) {
                    appLog(QStringLiteral("🌐 Auto-switching language: ") + current + QStringLiteral(" → ") + m.language,
                        Level::info, kCategory);
                    settings.setPrimaryLanguage(m.language);
                }
            },
            [&](const M::ConnectionLost& m) {
                const QString description = m.error.errorDescription();
                appLog(QStringLiteral("📨 CONNECTION LOST! Error: ") + description, Level::error, kCategory);
                appLog(QStringLiteral("📨 Recovered text: ")
                        + (m.recoveredText.isEmpty() ? QStringLiteral("(none)") : lengthNote(m.recoveredText)),
                    Level::info, kCategory);
                // Tells the store of the loss. The message loop calls liveConnectionEnded after
                // this handler has returned, so the action is on its way before a waiting meeting
                // is dealt with.
                continuation.yield(RecordingAction::connectionLost(description, m.recoveredText));
            },
            [&](const M::CommandDetected& m) {
                appLog(QStringLiteral("📨 Command detected: ") + lengthNote(m.commandText)
                        + QStringLiteral(" confidence=") + shortestFloat(m.confidence),
                    Level::info, kCategory);
                continuation.yield(RecordingAction::commandDetected(m.commandText, QStringLiteral("detected")));
            },
            [&](const M::CommandProcessing&) {
                appLog(QStringLiteral("📨 Command processing..."), Level::info, kCategory);
                // Stays set until the command's result arrives or the run is aborted for lack of
                // audio.
                isCommandProcessingInProgress = true;
                continuation.yield(RecordingAction::commandProcessing());
            },
            [&](const M::CommandResult& m) {
                appLog(QStringLiteral("📨 Command result: type=") + m.commandType + QStringLiteral(" preset=")
                        + m.presetName.value_or(QStringLiteral("none")) + QStringLiteral(" processed=")
                        + lengthNote(m.processedText) + QStringLiteral("..."),
                    Level::info, kCategory);
                isCommandProcessingInProgress = false;
                continuation.yield(RecordingAction::commandResult(m.processedText, m.originalText));
            },
            [&](const M::DurationWarning& m) {
                continuation.yield(RecordingAction::durationWarning(m.remainingMs, m.maxDurationMs, m.warningLevel));
            },
            [&](const M::MeetingModeActivated& m) {
                appLog(QStringLiteral("📨 Meeting mode activated at ") + shortestDouble(m.switchTimestamp)
                        + QStringLiteral("s ") + runTag() + QStringLiteral(" meetingState=")
                        + meetingManager.state().description(),
                    Level::info, kCategory);
                // Confirms first and reads the state afterwards: the confirmation need not make
                // the run a meeting, and the decision is written only if it did.
                meetingManager.serverConfirmed();
                // The service's word makes it a meeting in the record and
                // the backup alike (a run that did not decide one stays as it is).
                if (meetingManager.state().isMeeting())
                    writeMeetingDecision(true);
            },
            [&](const auto&) {}, // unknown, pong, meeting text updates: nothing
        },
        message);
    co_return true;
}

QCoro::Task<void> RecordingSideEffects::handleSessionStartedMessage(
    ServerMessages::SessionStarted message, ActionStream::Continuation continuation)
{
    appLog(QStringLiteral("📨 Message: Session started: ") + message.sessionId + QStringLiteral(", maxDurationMs=")
            + (message.maxDurationMs ? QString::number(*message.maxDurationMs) : QStringLiteral("nil")),
        Level::info, kCategory);
    const QDateTime now = Clock::shared().wallNow();
    // A session can start more than once in a run, after NO_SESSION for example. The moments of
    // the first start are kept, so the timings and the start time go on counting from there.
    if (!sessionStartedAt) {
        sessionStartedAt = now;
        logTimingSnapshot(QStringLiteral("session_started_received"));
    }
    // From here the audio path sends instead of holding back.
    currentSessionId = message.sessionId;
    if (!sessionStartTime)
        sessionStartTime = now;
    // The service gives milliseconds and the field holds seconds: 3,600,000 becomes 3600. Without
    // a value the earlier limit stays in place.
    if (message.maxDurationMs)
        serverSessionLimitSeconds = double(*message.maxDurationMs) / 1000.0;
    if (meetingManager.state().kind() == MeetingSessionState::Kind::capturing) {
        appLog(QStringLiteral("✅ Meeting mode confirmed by session_started (at-start detection) ") + runTag(),
            Level::info, kCategory);
        meetingManager.serverConfirmed();
    }
    // A meeting the run decided before the service answered (a promotion, a
    // switch) is one in its record as in its backup.
    if (!activeRecordId)
        co_await createActiveRecord(meetingManager.state().isMeeting() || backupSaysMeeting());
    // The state is read again, because it may have changed during the wait above.
    if (!meetingManager.state().isMeeting())
        startMeetingMonitorIfNeeded();
    continuation.yield(RecordingAction::sessionStarted(message.sessionId, false, message.maxDurationMs));
    appLog(QStringLiteral("✅ sessionStarted action yielded"), Level::info, kCategory);
}

// Unset means a single channel, for which no list of sources is sent. With two channels the
// microphone is named first.
std::optional<QStringList> RecordingSideEffects::dualChannelAudioSources() const
{
    if (!isDualChannelActive)
        return std::nullopt;
    return QStringList {QStringLiteral("microphone"), QStringLiteral("system")};
}

// Deals with an error the service sent and says whether the message loop goes on. False is
// returned for those that end the run; true for those it survives: errors during a stop, a refused
// meeting switch and a missing session.
QCoro::Task<bool> RecordingSideEffects::handleServerError(WebSocketError error, ActionStream::Continuation continuation)
{
    const bool isServer = error.kind() == WebSocketError::serverError;
    const QString code = isServer ? error.code() : QString();
    // Matches server errors only. Other kinds have an empty code here, so a transport failure goes
    // past all the named cases to the general ending at the bottom.
    auto is = [&](const char* expected) { return isServer && code == QLatin1String(expected); };
    const QString description = error.errorDescription();

    // The run is ending anyway, and a second teardown would get in the way of the stop. An
    // internal error is remembered for that stop, since it may mean that the final text will not
    // come.
    if (isStoppingRecording) {
        appLog(
            QStringLiteral("ℹ️ Ignoring server error during stopping: ") + description, Level::warning, kCategory);
        if (is("INTERNAL_ERROR"))
            serverErrorDuringFinalization = true;
        co_return true;
    }
    if (is("STT_UNAVAILABLE")) {
        appLog(QStringLiteral("📨 ERROR from server (stt unavailable): ") + error.message(), Level::error, kCategory);
        co_await endRunAfterFatalServerError(kSttUnavailableText, QStringLiteral("stt_unavailable"), continuation);
        co_return false;
    }
    if (is("DURATION_LIMIT_REACHED") || is("MEETING_DURATION_LIMIT_REACHED")) {
        const bool isMeeting = is("MEETING_DURATION_LIMIT_REACHED");
        appLog(QStringLiteral("⚠️ ") + code + QStringLiteral(" — the service capped the session"), Level::warning,
            kCategory);
        // The message may be JSON with a "details" object. If it is plain text or lacks that
        // object, the map stays empty and DurationLimitInfo works with nothing but the kind of
        // limit.
        QVariantMap details;
        const QJsonDocument document = QJsonDocument::fromJson(error.message().toUtf8());
        if (document.isObject() && document.object().value(QLatin1String("details")).isObject())
            details = document.object().value(QLatin1String("details")).toObject().toVariantMap();
        // Yielded before the services are stopped, so the store knows of the limit when the
        // effects of the stop arrive.
        continuation.yield(RecordingAction::durationLimitReached(DurationLimitInfo::from(details, isMeeting)));
        co_await stopAllServicesAfterSessionLimit(code);
        co_return false;
    }
    if (is("MEETING_DISABLED") || is("ALREADY_MEETING")) {
        appLog(QStringLiteral("ℹ️ Meeting switch rejected by server (") + code + QStringLiteral(": ")
                + error.message() + QStringLiteral(") — continuing in streaming mode ") + runTag(),
            Level::warning, kCategory);
        // The two-channel state goes first and the system capture is closed last. During that wait
        // the run already counts as a plain dictation, which also holds for a session asked for
        // again in the meantime.
        setDualChannelActive(false);
        meetingManager.serverRejected();
        // The recording is kept as the dictation the run goes on as.
        if (meetingManager.state().kind() == MeetingSessionState::Kind::notMeeting)
            writeMeetingDecision(false);
        co_await stopSystemAudioIfActive();
        co_return true;
    }
    if (is("NO_SESSION")) {
        // Before the first session there is nothing to restart: the start is still under way and
        // will ask for one itself.
        if (!currentSessionId) {
            appLog(QStringLiteral("ℹ️ Ignoring NO_SESSION before session_started"), Level::warning, kCategory);
            co_return true;
        }
        appLog(
            QStringLiteral("⚠️ Server returned NO_SESSION mid-session. Restarting session (buffering audio until "
                           "session_started)..."),
            Level::warning, kCategory);
        // Clearing the id is what makes the audio path hold chunks back again. When the next
        // session start sets it, the following chunk flushes what was held and then goes out
        // itself.
        currentSessionId.reset();
        // All that the request needs is gathered before the wait. It carries the same client
        // recording id as before, so the new session belongs to the same recording.
        const QStringList languages = getConfiguredLanguages();
        UserSettings& settings = UserSettings::shared();
        const bool enhanced = settings.isEnhancedEffectivelyEnabled();
        // Unset when smart mode is off, which differs from sending an empty list of commands.
        std::optional<QList<VoiceCommandEntry>> commands;
        if (settings.smartModeEnabled())
            commands = loadVoiceCommandEntries();
        const std::optional<QString> appContext = targetAppName;
        const std::optional<QStringList> sources = dualChannelAudioSources();
        const std::optional<QString> consentAt = settings.enhancedConsentTimestamp();
        const std::optional<QString> recordingId = clientRecordingId;
        std::shared_ptr<WebSocketServiceProtocol> client = webSocketService;
        // A failed request is logged and the run goes on. Its audio stays held back within the
        // buffer's cap, and a backup goes on taking all of it.
        try {
            co_await client->startSession(languages, appContext, sources, commands, enhanced, consentAt, recordingId);
        } catch (...) {
            appLog(QStringLiteral("⚠️ Failed to restart session after NO_SESSION: ")
                    + fullErrorText(std::current_exception()),
                Level::warning, kCategory);
        }
        co_return true;
    }
    // Whatever has no case of its own ends the run, with the description serving both as the
    // user's text and as the reason.
    appLog(QStringLiteral("📨 ERROR from server: ") + description, Level::error, kCategory);
    co_await endRunAfterFatalServerError(description, description, continuation);
    co_return false;
}

QCoro::Task<void> RecordingSideEffects::endRunAfterFatalServerError(
    QString userText, QString reason, ActionStream::Continuation continuation)
{
    // Yielded before anything is taken down, so the user sees the error at once. The two texts are
    // parameters by value, because this coroutine waits and must not depend on strings of its
    // caller.
    continuation.yield(RecordingAction::transcriptionError(userText));
    // The fatal stop finishes the start stream; the store must still receive
    // the reset that ends the error, so the stream stays open until then.
    const std::optional<ActionStream::Continuation> held = startRecordingContinuation;
    // With the field empty, finishStartRecordingStreamIfActive finds nothing to finish during the
    // stop below.
    startRecordingContinuation.reset();
    // Remembered to tell after the waits whether another run has taken over.
    const std::optional<QString> runId = recordingRunId;
    const CancellationToken streamEnded = m_startStreamEnded.value_or(CancellationToken {});
    co_await stopAllServicesAfterFatalSttError(reason);
    // The error stays on screen for three seconds; the stop has cancelled this
    // loop's task, so the wait is not tied to it, only to the run's stream
    // still being read.
    co_await sleepFor(std::chrono::seconds(3), streamEnded);
    // A start made meanwhile owns the store's state: its run is not reset.
    if (recordingRunId == runId && !isStartingRecording)
        continuation.yield(RecordingAction::reset());
    if (held) {
        // Put back only if the field is still empty and the run is still the same. Otherwise a
        // newer start owns the field, and overwriting it would finish the wrong stream, so the
        // held one is finished directly.
        if (!startRecordingContinuation && recordingRunId == runId) {
            startRecordingContinuation = held;
            finishStartRecordingStreamIfActive(QStringLiteral("fatal_stt_error"));
        } else {
            held->finish();
        }
    }
    continuation.finish();
}

// ---- the history record and the meeting monitor at session start ----

QCoro::Task<void> RecordingSideEffects::createActiveRecord(bool isMeetingMode)
{
    // Without a store or a signed-in user the recording goes on without a history record.
    // activeRecordId stays empty in both cases, as it does after a failed save.
    if (!modelContext) {
        appLog(QStringLiteral("⚠️ ModelContext not available, skipping active record creation ") + runTag(),
            Level::warning, kCategory);
        co_return;
    }
    const std::optional<AuthUser> user = AuthService::shared().currentUser();
    if (!user) {
        appLog(QStringLiteral("⚠️ No authenticated user, skipping active record creation ") + runTag(),
            Level::warning, kCategory);
        co_return;
    }
    // The application noted at the start of the run is preferred. The frontmost one is a fallback,
    // since the user may have changed windows by the time the service answers.
    std::optional<QString> sourceApp = targetAppName;
    if (!sourceApp) {
        const std::optional<FrontmostApplication> frontmost = X11Workspace::frontmostApplication();
        if (frontmost && !frontmost->name.isEmpty())
            sourceApp = frontmost->name;
    }
    std::shared_ptr<TranscriptionRecord> record
        = TranscriptionRecord::recordingInProgress(user->id, sourceApp, isMeetingMode);
    // The record is made when the session starts, which can be seconds after the key press. Its
    // date is set back to the press where that is known.
    if (const std::optional<QDateTime> pressedAt = runPressedAt())
        record->setCreatedAt(*pressedAt);
    record->setClientRecordingId(clientRecordingId);
    modelContext->insert(record);
    try {
        modelContext->save();
    } catch (const std::exception& error) {
        // The unsaved record leaves the context with the failed attempt, so
        // that the next save of any record does not carry it along.
        modelContext->remove(record);
        appLog(
            QStringLiteral("❌ Failed to create active record: ") + describeError(error) + QLatin1Char(' ') + runTag(),
            Level::error, kCategory);
        co_return;
    }
    // Set only after the save succeeded, so a filled id stands for a record that is really in the
    // store.
    activeRecordId = record->id();
    appLog(QStringLiteral("📝 Active record created: ") + record->id().toString(QUuid::WithoutBraces).toUpper()
            + QStringLiteral(" status=recording meeting=") + flag(isMeetingMode) + QStringLiteral(" clientRecId=")
            + clientRecordingId.value_or(QStringLiteral("nil")) + QLatin1Char(' ') + runTag(),
        Level::info, kCategory);
}

void RecordingSideEffects::startMeetingMonitorIfNeeded()
{
    // No monitor for a run that is a meeting already or has switched to two channels, without a
    // detector, or with meeting detection turned off.
    if (meetingManager.state().isMeeting() || didSwitchToDualChannelMidSession || !meetingDetector
        || UserSettings::shared().meetingMode() == MeetingModePreference::off)
        return;
    // A repeated session start keeps the monitor that runs.
    if (meetingMonitorTask && !meetingMonitorTask->isFinished())
        return;
    subscribeMeetingSwitchNotifications();
    // Read before the task begins, so the monitor gets the state at the start of the session and
    // not that of some later turn.
    const bool initialOutputRunning = meetingDetector->isMeetingLikelyNow();
    std::weak_ptr<RecordingSideEffects> weak = weak_from_this();
    std::shared_ptr<MeetingDetectorServiceProtocol> detector = meetingDetector;
    meetingMonitorTask = TaskHandle::start([weak, initialOutputRunning, detector](CancellationToken token) {
        return runMeetingMonitor(weak, initialOutputRunning, detector, token);
    });
}

void RecordingSideEffects::subscribeMeetingSwitchNotifications()
{
    // One check stands for both observers, as they are always registered together. Without it a
    // second call would register them again and each answer would be handled twice.
    if (meetingSwitchAcceptedObserver)
        return;
    std::weak_ptr<RecordingSideEffects> weak = weak_from_this();
    // Each answer is handled on a later turn, and only while the handler lives.
    meetingSwitchAcceptedObserver = NotificationCenter::shared().observe(
        NotificationNames::meetingSwitchAccepted, nullptr, [weak](const Notification&) {
            postToMainThread([weak]() {
                if (auto self = weak.lock())
                    self->onMeetingSwitchAccepted();
            });
        });
    meetingSwitchDeclinedObserver = NotificationCenter::shared().observe(
        NotificationNames::meetingSwitchDeclined, nullptr, [weak](const Notification&) {
            postToMainThread([weak]() {
                if (auto self = weak.lock())
                    self->onMeetingSwitchDeclined();
            });
        });
}

// ---- small helpers ----

void RecordingSideEffects::incrementMismatchPeriodCounter()
{
    UserDefaults& defaults = UserDefaults::standard();
    const QDateTime now = Clock::shared().wallNow();
    const std::optional<QDateTime> start = defaults.date(QStringLiteral("mismatchPeriodStartDate"));
    // The period is three days: 259,200,000 ms are 72 hours, with the last millisecond included. A
    // period begun on Monday at 09:00 counts until Thursday at 09:00; the first mismatch after
    // that begins a new one with a count of 1. A missing or invalid start date begins a new period
    // as well.
    if (start && start->isValid() && start->msecsTo(now) <= 259'200'000LL) {
        const qint64 count = defaults.integer(QStringLiteral("mismatchCountInPeriod"));
        defaults.setValue(QStringLiteral("mismatchCountInPeriod"), count + 1);
        return;
    }
    // The start and the count are written together, so that an old count is not carried into the
    // new period.
    defaults.setValue(QStringLiteral("mismatchPeriodStartDate"), now);
    defaults.setValue(QStringLiteral("mismatchCountInPeriod"), qint64(1));
}

// ---- feedback sounds ----

void RecordingSideEffects::playFeedbackSound(const QString& which, const QString& sound, float volume)
{
    if (!UserSettings::shared().playSound()) {
        appLog(QStringLiteral("🔇 ") + which + QStringLiteral(" sound skipped (disabled in settings)"), Level::debug,
            kCategory);
        return;
    }
    // Three significant digits hide the noise of the widening: 0.3f as a double is about
    // 0.3000000119 and is written as 0.3.
    const QString volumeText = QString::number(double(volume), 'g', 3);
    if (!SoundPlayer::shared().play(sound, volume)) {
        appLog(QStringLiteral("⚠️ ") + which + QStringLiteral(" sound '") + sound + QStringLiteral("' not found"),
            Level::warning, kCategory);
        return;
    }
    appLog(QStringLiteral("🔊 Played ") + which.toLower() + QStringLiteral(" sound (") + sound
            + QStringLiteral(", volume ") + volumeText + QLatin1Char(')'),
        Level::debug, kCategory);
}

void RecordingSideEffects::playStartSound()
{
    // Start and stop share the same sound and volume; the first argument only tells them apart in
    // the log.
    playFeedbackSound(QStringLiteral("Start"), QStringLiteral("Pop"), 0.3f);
}
void RecordingSideEffects::playStopSound()
{
    playFeedbackSound(QStringLiteral("Stop"), QStringLiteral("Pop"), 0.3f);
}
void RecordingSideEffects::playCancelSound()
{
    // A different and louder sound, so that a discarded recording can be heard apart from a
    // finished one.
    playFeedbackSound(QStringLiteral("Cancel"), QStringLiteral("Basso"), 0.5f);
}
