/*
 * Plays scripted WebSocket sessions and reports what each finished live session carried. install()
 * gives the service a route per path; when a client connects, the route picks a script by the
 * path's connection count, plays its opening steps and then answers client frames by their type.
 * On live connections a SessionTally child adds up incoming audio, while noteSent() reads the
 * words out of outgoing messages. A sent "session_ended" emits sessionServed and deletes the
 * tally, and that absence is what lets a later "start_session" on the same connection run the
 * script's triggers again.
 */
#include "support/FakeTranscriptionPeer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <set>

namespace {

// What the peer has heard and said on one live connection; a child of it.
class SessionTally : public QObject {
public:
    // The class has no Q_OBJECT, so there is no type of its own to search children by; of() finds
    // the tally by this name.
    static inline const QString name = QStringLiteral("sessionTally");
    explicit SessionTally(QObject* connection)
        : QObject(connection)
    {
        setObjectName(name);
    }
    static SessionTally* of(QObject* connection)
    {
        // The cast is unchecked, so no other direct child of a connection may carry this name.
        // Null means that no live session is being counted.
        return static_cast<SessionTally*>(connection->findChild<QObject*>(name, Qt::FindDirectChildrenOnly));
    }
    // A new tally on the connection, counting the audio that arrives from now on.
    static void begin(FakeWebSocketConnection* connection)
    {
        // The connection owns the tally, and the tally is the context of the handler below, so
        // deleting it also stops the counting. Callers must make sure that the connection has no
        // tally yet.
        auto* tally = new SessionTally(connection);
        QObject::connect(connection, &FakeWebSocketConnection::frameReceived, tally, [tally](const FakeFrame& frame) {
            if (frame.binary)
                return;
            const QJsonObject object = QJsonDocument::fromJson(frame.data).object();
            if (object.value(QLatin1String("type")).toString() != QLatin1String("audio_chunk"))
                return;
            const QJsonObject data = object.value(QLatin1String("data")).toObject();
            // Counts decoded bytes, not base64 characters: "AAAA" adds 3. Chunks without a source
            // add up under the empty string.
            tally->audioBytes[data.value(QLatin1String("source")).toString()]
                += QByteArray::fromBase64(data.value(QLatin1String("audio")).toString().toLatin1()).size();
        });
    }
    QMap<QString, qint64> audioBytes; // by source
    // A sum over the session's final transcripts, whereas meetingWords holds just the last total
    // sent.
    qint64 finalWords = 0;
    qint64 meetingWords = 0;
};

qint64 wordCount(const QString& text)
{
    // Splits at spaces only and skips empty parts: "a  b" gives 2, an empty text 0.
    return text.split(QLatin1Char(' '), Qt::SkipEmptyParts).size();
}

// 16 kHz, 2 bytes a sample: 32 bytes a millisecond.
constexpr qint64 kBytesPerMs = 32;

} // namespace

FakeTranscriptionPeer::Step FakeTranscriptionPeer::Step::json(const QJsonObject& object)
{
    return Step {sendText, QJsonDocument(object).toJson(QJsonDocument::Compact), 1000};
}

// The text need not be JSON, so a test can send malformed messages; play() decodes it as UTF-8.
FakeTranscriptionPeer::Step FakeTranscriptionPeer::Step::text(const QByteArray& raw)
{
    return Step {sendText, raw, 1000};
}

FakeTranscriptionPeer::Step FakeTranscriptionPeer::Step::binary(const QByteArray& bytes)
{
    return Step {sendBinary, bytes, 1000};
}

FakeTranscriptionPeer::Step FakeTranscriptionPeer::Step::closeWith(int code)
{
    return Step {close, {}, code};
}

FakeTranscriptionPeer::Step FakeTranscriptionPeer::Step::dropConnection()
{
    // The code is a filler here: play() reads closeCode for close steps only.
    return Step {drop, {}, 0};
}

FakeTranscriptionPeer::FakeTranscriptionPeer(FakeService& service, QObject* parent)
    : QObject(parent)
    , m_service(service)
{
    // The scripts go in before the routes, since a connecting client looks its script up by path.
    m_scripts.insert(livePath, {defaultLiveScript()});
    m_scripts.insert(onboardingPath, {defaultOnboardingScript()});
    install(livePath, 0);
    install(onboardingPath, 0);
}

void FakeTranscriptionPeer::setLiveScripts(QList<Script> scripts)
{
    m_scripts.insert(livePath, std::move(scripts));
    // Restarting the count makes the next connection play the first of the new scripts.
    // Connections already made hold a copy of their script and carry on with it.
    m_connectionCount.insert(livePath, 0);
}

void FakeTranscriptionPeer::setOnboardingScripts(QList<Script> scripts)
{
    m_scripts.insert(onboardingPath, std::move(scripts));
    m_connectionCount.insert(onboardingPath, 0);
}

void FakeTranscriptionPeer::refuseLiveUpgrades(int status)
{
    install(livePath, status);
}

// Installs a refusing route, then counts live requests as the service reports them and puts an
// accepting route back after the last one.
void FakeTranscriptionPeer::refuseNextLiveUpgrades(int status, int count)
{
    install(livePath, status);
    auto remaining = std::make_shared<int>(count);
    // The handler has to disconnect itself, but its connection handle exists only once connect()
    // has returned; the shared pointer lets it read the handle later.
    auto link = std::make_shared<QMetaObject::Connection>();
    const QPointer<FakeTranscriptionPeer> self(this);
    *link = QObject::connect(
        &m_service, &FakeService::requestReceived, this, [self, remaining, link](const FakeRequest& request) {
            if (!self || request.path != livePath)
                return;
            // With a count of 2, the first request leaves 1 and returns; the second reaches 0 and
            // goes on to restore the route.
            if (--*remaining > 0)
                return;
            // Disconnecting now, not in the timer, keeps a further request from scheduling a
            // second restore.
            QObject::disconnect(*link);
            // The service still reads the refusing route while it answers this request.
            QTimer::singleShot(0, self.data(), [self]() {
                if (self)
                    self->install(livePath, 0);
            });
        });
}

// Counts in the service's request log, because m_connectionCount grows only in onConnect and
// setLiveScripts() resets it.
int FakeTranscriptionPeer::liveUpgradeAttempts() const
{
    int attempts = 0;
    for (const FakeRequest& request : m_service.requests()) {
        if (request.path == livePath)
            ++attempts;
    }
    return attempts;
}

void FakeTranscriptionPeer::dropLiveUpgrades(bool drop)
{
    m_dropLiveUpgrades = drop;
    // Passes the remembered status on, so that switching drops on or off does not cancel a refusal
    // set earlier.
    install(livePath, m_liveRefuseStatus);
}

// Builds the whole route anew on each call. What must outlast a reinstall, such as scripts,
// connection counts and the drop flag, therefore lives in members.
void FakeTranscriptionPeer::install(const QString& path, int refuseStatus)
{
    FakeWebSocketRoute route;
    route.refuseStatus = refuseStatus;
    if (path == livePath) {
        m_liveRefuseStatus = refuseStatus;
        route.dropUpgrade = m_dropLiveUpgrades;
    }
    route.refuseBody = refuseStatus ? QByteArrayLiteral("{\"detail\":\"refused\"}") : QByteArray();
    // The service keeps the callback and may outlive the peer, hence the guarded pointer.
    const QPointer<FakeTranscriptionPeer> self(this);
    route.onConnect = [self, path](FakeWebSocketConnection* connection) {
        if (!self)
            return;
        const QList<Script>& scripts = self->m_scripts[path];
        const int index = self->m_connectionCount.value(path, 0);
        self->m_connectionCount.insert(path, index + 1);
        // With two scripts, connections 0, 1 and 2 play scripts 0, 1 and 1. An empty list gives a
        // default Script, which greets and then does nothing.
        const Script script = scripts.isEmpty() ? Script {} : scripts.at(qMin(index, int(scripts.size()) - 1));
        // The tally must exist before the opening steps run, as these may already send messages
        // that noteSent() counts.
        if (path == livePath)
            SessionTally::begin(connection);
        if (script.greet)
            connection->sendJson(message(QStringLiteral("connected")));
        self->play(connection, script.onConnect);

        // Triggers fire once per session, in the order frames arrive: a
        // connection kept open after its session ended carries the next one,
        // whose "start_session" plays the script's session again. (A session
        // requested again while the first has not ended is the test's to answer.)
        auto fired = std::make_shared<std::set<QString>>();
        // The peer is the context object, so the handler goes away with it and can use self
        // unchecked. In a connection's first session the tally's own handler was connected
        // earlier, so a chunk is counted before the steps it triggers run.
        QObject::connect(connection, &FakeWebSocketConnection::frameReceived, self.data(),
                         [self, connection, script, fired, path](const FakeFrame& frame) {
                             // Text that is no JSON object yields an empty type, which matches no
                             // trigger in the default scripts.
                             QString type = QStringLiteral("binary");
                             if (!frame.binary)
                                 type = QJsonDocument::fromJson(frame.data).object().value(QLatin1String("type")).toString();
                             // A repeated "start_session" starts over only when the tally is gone,
                             // that is, after "session_ended" was sent. While a session still runs
                             // it falls through to the check below and is ignored.
                             if (type == QLatin1String("start_session") && fired->count(type) && path == livePath
                                 && !SessionTally::of(connection)) {
                                 fired->clear();
                                 SessionTally::begin(connection);
                             }
                             if (fired->count(type))
                                 return;
                             // The first entry for a type wins; a second entry with the same
                             // trigger would not play.
                             for (const auto& [trigger, steps] : script.onFrame) {
                                 if (trigger == type) {
                                     // Marked before playing, so the type already counts as fired
                                     // while its steps run.
                                     fired->insert(type);
                                     self->play(connection, steps);
                                     return;
                                 }
                             }
                         });
    };
    m_service.webSocketRoute(path, route);
}

// Runs the steps in order without waiting between them; a close or drop step ends the list, and
// later steps are not played.
void FakeTranscriptionPeer::play(FakeWebSocketConnection* connection, const QList<Step>& steps)
{
    for (const Step& step : steps) {
        // Checked before each step, since a sessionServed handler run from noteSent() may have
        // closed the connection meanwhile.
        if (!connection->isOpen())
            return;
        switch (step.kind) {
        case Step::sendText:
            connection->sendText(QString::fromUtf8(step.data));
            // Noted after sending, so sessionServed is emitted once the "session_ended" message
            // has been handed to the connection.
            noteSent(connection, step.data);
            break;
        case Step::sendBinary: connection->sendBinary(step.data); break;
        case Step::close: connection->close(step.closeCode); return;
        case Step::drop:
            // Let the frames sent just before reach the client first.
            QTimer::singleShot(50, connection, [connection]() { connection->drop(); });
            // The connection is still open until the timer fires, so client frames arriving in
            // those 50 ms can still set off triggers.
            return;
        }
    }
}

FakeTranscriptionPeer::Script FakeTranscriptionPeer::defaultLiveScript()
{
    Script script;
    // The limit of 1'200'000 ms is 20 minutes. However many chunks arrive, one partial is sent per
    // session. The final comes before the session end because the tally is read at
    // "session_ended": its 5 words are then reported by sessionServed.
    script.onFrame = {
        {QStringLiteral("start_session"), {Step::json(sessionStarted(QStringLiteral("dev-session"), 1'200'000))}},
        {QStringLiteral("audio_chunk"), {Step::json(partial(QStringLiteral("Hello from")))}},
        {QStringLiteral("end_session"),
         {Step::json(final(QStringLiteral("Hello from the development service."))),
          Step::json(sessionEnded(QStringLiteral("dev-session"), {{QStringLiteral("metrics_id"), QStringLiteral("dev-metrics")}}))}},
    };
    return script;
}

FakeTranscriptionPeer::Script FakeTranscriptionPeer::defaultOnboardingScript()
{
    Script script;
    script.greet = false;
    // These messages are flat, with "text" beside "type", unlike the live ones, which nest their
    // fields under "data".
    script.onFrame = {
        {QStringLiteral("binary"), {Step::json({{QStringLiteral("type"), QStringLiteral("partial")}, {QStringLiteral("text"), QStringLiteral("Hello")}})}},
        {QStringLiteral("stop"),
         {Step::json({{QStringLiteral("type"), QStringLiteral("final")}, {QStringLiteral("text"), QStringLiteral("Hello from the development service.")}}),
          Step::json({{QStringLiteral("type"), QStringLiteral("session_ended")}})}},
    };
    return script;
}

QJsonObject FakeTranscriptionPeer::message(const QString& type, const QJsonObject& data)
{
    QJsonObject object {{QStringLiteral("type"), type}};
    // Empty data leaves the key out altogether: pong() gives just {"type":"pong"}.
    if (!data.isEmpty())
        object.insert(QStringLiteral("data"), data);
    return object;
}

QJsonObject FakeTranscriptionPeer::sessionStarted(const QString& sessionId, std::optional<qint64> limitMs)
{
    QJsonObject data {{QStringLiteral("session_id"), sessionId}, {QStringLiteral("stt_provider"), QStringLiteral("fake")}};
    if (limitMs)
        data.insert(QStringLiteral("max_session_duration_ms"), *limitMs);
    return message(QStringLiteral("session_started"), data);
}

QJsonObject FakeTranscriptionPeer::partial(const QString& text)
{
    return message(QStringLiteral("partial_transcript"), {{QStringLiteral("text"), text}, {QStringLiteral("confidence"), 0.5}});
}

QJsonObject FakeTranscriptionPeer::final(const QString& text)
{
    return message(QStringLiteral("final_transcript"),
                   {{QStringLiteral("text"), text}, {QStringLiteral("confidence"), 0.9}, {QStringLiteral("language_detected"), QStringLiteral("en")}});
}

QJsonObject FakeTranscriptionPeer::sessionEnded(const QString& sessionId, const QJsonObject& extra)
{
    QJsonObject data = extra;
    // Inserted last, so the argument wins over a "session_id" in extra.
    data.insert(QStringLiteral("session_id"), sessionId);
    return message(QStringLiteral("session_ended"), data);
}

QJsonObject FakeTranscriptionPeer::error(const QString& code, const QString& text)
{
    return message(QStringLiteral("error"), {{QStringLiteral("code"), code}, {QStringLiteral("message"), text}});
}

QJsonObject FakeTranscriptionPeer::durationLimit(const QString& code, const QJsonObject& details)
{
    // The details travel as JSON inside a string, so a client has to parse twice: first the
    // message, then its "message" text.
    const QJsonObject body {{QStringLiteral("details"), details}};
    return error(code, QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact)));
}

QJsonObject FakeTranscriptionPeer::connected()
{
    return message(QStringLiteral("connected"));
}

QJsonObject FakeTranscriptionPeer::pong()
{
    return message(QStringLiteral("pong"));
}

QJsonObject FakeTranscriptionPeer::languageDetected(const QString& language, double confidence)
{
    return message(QStringLiteral("language_detected"),
        {{QStringLiteral("language"), language}, {QStringLiteral("confidence"), confidence}});
}

QJsonObject FakeTranscriptionPeer::commandDetected(const QString& commandText, double confidence)
{
    return message(QStringLiteral("command_detected"),
        {{QStringLiteral("command_text"), commandText}, {QStringLiteral("confidence"), confidence}});
}

QJsonObject FakeTranscriptionPeer::commandProcessing()
{
    return message(QStringLiteral("command_processing"));
}

QJsonObject FakeTranscriptionPeer::commandResult(const QString& processedText, const QString& originalText,
    const QString& commandType, std::optional<QString> presetName)
{
    QJsonObject data {{QStringLiteral("processed_text"), processedText},
        {QStringLiteral("original_text"), originalText}, {QStringLiteral("command_type"), commandType}};
    // Without a preset the key is absent; an empty preset name is still sent.
    if (presetName)
        data.insert(QStringLiteral("preset_name"), *presetName);
    return message(QStringLiteral("command_result"), data);
}

QJsonObject FakeTranscriptionPeer::durationWarning(
    qint64 remainingMs, qint64 maxDurationMs, const QString& warningLevel)
{
    return message(QStringLiteral("duration_warning"),
        {{QStringLiteral("remaining_ms"), remainingMs}, {QStringLiteral("max_duration_ms"), maxDurationMs},
            {QStringLiteral("warning_level"), warningLevel}});
}

QJsonObject FakeTranscriptionPeer::meetingModeActivated(double switchTimestamp)
{
    return message(QStringLiteral("meeting_mode_activated"), {{QStringLiteral("switch_timestamp"), switchTimestamp}});
}

// noteSent() takes totalWords as given and does not count the words of either text, so the caller
// keeps them consistent.
QJsonObject FakeTranscriptionPeer::meetingTextUpdate(
    const QString& labeledText, const QString& plainText, qint64 totalWords)
{
    return message(QStringLiteral("meeting_text_update"),
        {{QStringLiteral("labeled_text"), labeledText}, {QStringLiteral("plain_text"), plainText},
            {QStringLiteral("total_words"), totalWords}});
}

QJsonObject FakeTranscriptionPeer::diarizationComplete(const QString& taskId, const QString& sessionId,
    const QStringList& speakers, const QString& plainText, const QString& summary, const QString& actionItems)
{
    QJsonArray segments;
    // Speakers A, B, A give three segments, at 0–1, 1–2 and 2–3 seconds, but a speaker_count of 2,
    // because repeated labels are counted once.
    for (int i = 0; i < speakers.size(); ++i) {
        segments.append(QJsonObject {{QStringLiteral("speaker_id"), speakers.at(i)},
            {QStringLiteral("speaker_label"), speakers.at(i)},
            {QStringLiteral("text"), QStringLiteral("segment %1").arg(i)}, {QStringLiteral("start"), double(i)},
            {QStringLiteral("end"), double(i + 1)}, {QStringLiteral("start_formatted"), QStringLiteral("0:0%1").arg(i)},
            {QStringLiteral("end_formatted"), QStringLiteral("0:0%1").arg(i + 1)}});
    }
    // A copy, as removeDuplicates() edits the list in place.
    QStringList distinct = speakers;
    distinct.removeDuplicates();
    return message(QStringLiteral("diarization_complete"),
        {{QStringLiteral("task_id"), taskId}, {QStringLiteral("session_id"), sessionId},
            {QStringLiteral("segments"), segments}, {QStringLiteral("speaker_count"), qint64(distinct.size())},
            {QStringLiteral("plain_text"), plainText}, {QStringLiteral("summary"), summary},
            {QStringLiteral("action_items"), actionItems}});
}

QJsonObject FakeTranscriptionPeer::diarizationFailed(const QString& taskId, const QString& errorText)
{
    return message(QStringLiteral("diarization_failed"),
        {{QStringLiteral("task_id"), taskId}, {QStringLiteral("error"), errorText}});
}

// Called for texts sent by play() and sendLive(). Without a tally, as on onboarding connections or
// after a session has ended, it does nothing.
void FakeTranscriptionPeer::noteSent(FakeWebSocketConnection* connection, const QByteArray& text)
{
    auto* tally = SessionTally::of(connection);
    if (!tally)
        return;
    const QJsonObject object = QJsonDocument::fromJson(text).object();
    const QString type = object.value(QLatin1String("type")).toString();
    const QJsonObject data = object.value(QLatin1String("data")).toObject();
    if (type == QLatin1String("final_transcript")) {
        tally->finalWords += wordCount(data.value(QLatin1String("text")).toString());
    } else if (type == QLatin1String("meeting_text_update")) {
        // Each update carries a running total, so it replaces the previous one instead of adding
        // to it.
        tally->meetingWords = data.value(QLatin1String("total_words")).toInteger();
    } else if (type == QLatin1String("session_ended")) {
        // Sources are taken as running side by side, so the longest counts, not the sum: 64000 and
        // 32000 bytes give 2000 ms. No audio gives 0.
        qint64 longest = 0;
        for (const qint64 bytes : std::as_const(tally->audioBytes))
            longest = std::max(longest, bytes);
        emit sessionServed(ServedSession {connection->upgradeRequest().queryValue(QStringLiteral("token")),
            longest / kBytesPerMs, tally->finalWords ? tally->finalWords : tally->meetingWords});
        // Deleted at once and not with deleteLater(), so that of() returns null as soon as the
        // next "start_session" is handled.
        delete tally; // the next session on the connection counts afresh
    }
}

FakeWebSocketConnection* FakeTranscriptionPeer::newestOpenLive() const
{
    const auto list = connections(livePath);
    // Searching from the back finds the newest, provided that the service lists its connections in
    // the order they were made.
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        if ((*it)->isOpen())
            return *it;
    return nullptr;
}

bool FakeTranscriptionPeer::sendLive(const QJsonObject& object)
{
    FakeWebSocketConnection* connection = newestOpenLive();
    if (!connection)
        return false;
    connection->sendJson(object);
    // Keeps the tally in step with messages sent by hand: a "session_ended" sent here ends the
    // session just as a scripted one does.
    noteSent(connection, QJsonDocument(object).toJson(QJsonDocument::Compact));
    return true;
}

bool FakeTranscriptionPeer::dropLive()
{
    FakeWebSocketConnection* connection = newestOpenLive();
    if (!connection)
        return false;
    // Cuts at once, without the 50 ms that a scripted drop step waits.
    connection->drop();
    return true;
}

bool FakeTranscriptionPeer::closeLive(int code)
{
    FakeWebSocketConnection* connection = newestOpenLive();
    if (!connection)
        return false;
    connection->close(code);
    return true;
}

QList<FakeWebSocketConnection*> FakeTranscriptionPeer::connections(const QString& path) const
{
    QList<FakeWebSocketConnection*> result;
    for (FakeWebSocketConnection* connection : m_service.webSocketConnections()) {
        // Null entries are skipped, but closed connections stay in the list, so their frames can
        // still be read.
        if (connection && connection->path() == path)
            result << connection;
    }
    return result;
}

QList<QJsonObject> FakeTranscriptionPeer::clientMessages(const QString& path, int connection) const
{
    QList<QJsonObject> result;
    const auto list = connections(path);
    // Connections count from 0, and the index must not be negative. One past the end gives an
    // empty list, the same result as a connection without text frames.
    if (connection >= list.size())
        return result;
    for (const FakeFrame& frame : list.at(connection)->frames()) {
        // Text that is no JSON object is kept as an empty object, so positions still match the
        // order of the text frames.
        if (!frame.binary)
            result << QJsonDocument::fromJson(frame.data).object();
    }
    return result;
}
