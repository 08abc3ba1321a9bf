/*
 * Runs whole-file transcription and diarization requests as coroutines that report every failure
 * as an exception. The upload methods check their input, open the audio on a worker thread and
 * stream it between a multipart head and a closing boundary. Uploads and polls alike go through
 * send, which adds the platform header, answers a 401 with a token refresh and turns transport
 * failures into exceptions; the status is checked before the JSON is decoded. Client and transport
 * read the same token storage. The client can be destroyed while a coroutine waits for a file or
 * the network, so a QPointer is checked before members are used after such a wait.
 */
#include "Services/Transcription/TranscriptionFileClient.h"

#include "Architecture/NextTurn.h"

#include "Core/ServerEnvironment.h"
#include "Services/ServiceContainer.h"
#include "Core/SupportedLanguages.h"
#include "Services/Auth/AuthError.h"
#include "Services/Auth/TokenStorageProtocol.h"
#include "Services/Logging/LoggingService.h"
#include "Services/Network/AccessTokenRefresh.h"
#include "Services/Network/StreamedBodyDevice.h"
#include "Services/PendingQueue/AudioFileWriter.h"
#include "Services/PendingQueue/MixedPcmSource.h"
#include "Services/PendingQueue/PendingAudioPlayer.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QPointer>
#include <QUuid>
#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

namespace {

const QString kDiarize = QStringLiteral("Diarize");

QString newBoundary()
{
    // A random UUID makes it practically impossible for the boundary line to occur inside the
    // audio bytes, which would cut the file part short. The result is 9 + 36 = 45 characters,
    // within the 70 that multipart allows.
    return QStringLiteral("Boundary-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

void appendUTF8(QByteArray& out, const QString& text)
{
    out += text.toUtf8();
}

// A file name that can stand between the quotes of a Content-Disposition line.
QString safeFileName(const QString& name)
{
    // The name goes into the header without escaping, so only a narrow set passes: an ASCII letter
    // or digit first, then up to 200 letters, digits, dots, underscores or hyphens. "talk-1.mp3"
    // is kept; "my talk.mp3" (a space) and ".hidden.wav" (a leading dot) become "audio.wav".
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]{0,200}$"));
    return pattern.match(name).hasMatch() ? name : QStringLiteral("audio.wav");
}

double sampleRateOf(const std::optional<PendingAudioMetadata>& metadata)
{
    // The rate ends up in the WAV header, so a recording without metadata is declared as 16 kHz
    // whatever it was recorded at.
    return metadata ? double(metadata->sampleRate) : 16000.0;
}

// A recording's audio opened for an upload, with its sample rate.
struct OpenedRecording {
    // Null when the recording could not be opened; both callers turn that into fileReadFailed.
    // Held by shared_ptr because the request body keeps reading from it after the opening step is
    // over.
    std::shared_ptr<MixedPcmSource> source;
    double sampleRate = 16000;
};

// Reads the metadata and opens the files; runs on a worker thread.
OpenedRecording openRecordingAudio(const QString& audioId, bool withSystemAudio)
{
    OpenedRecording opened;
    opened.sampleRate = sampleRateOf(AudioFileWriter::readMetadata(audioId));
    // Without system audio the source holds the microphone alone, which is what re-transcription
    // sends; diarization asks for both.
    opened.source = MixedPcmSource::openRecording(audioId, withSystemAudio);
    return opened;
}

} // namespace

// ---- errors ----

TranscriptionFileClientError::TranscriptionFileClientError(Kind kind, int status, std::optional<QString> message)
    : m_kind(kind)
    , m_status(status)
    , m_message(std::move(message))
    , m_what(errorDescription().toStdString())
{
}

// The constructor calls this to fill m_what, so it may read only members declared before m_what;
// at that moment m_kind and m_message are already set. The status is not part of the text.
QString TranscriptionFileClientError::errorDescription() const
{
    switch (m_kind) {
    case Kind::serverError:
        // An empty message counts as none: parseServerErrorMessage returns an empty string for an
        // empty body, and the user should still see a sentence.
        if (m_message && !m_message->isEmpty())
            return *m_message;
        return QStringLiteral("An unexpected server error occurred. Please try again.");
    case Kind::notAuthenticated: return QStringLiteral("Sign in to re-transcribe audio.");
    case Kind::invalidURL: return QStringLiteral("Invalid server URL.");
    case Kind::invalidResponse: return QStringLiteral("Invalid server response.");
    case Kind::decodingFailed: return QStringLiteral("Failed to decode server response.");
    case Kind::fileReadFailed: return QStringLiteral("Could not read audio file.");
    case Kind::audioNotAvailable: return QStringLiteral("Audio file is no longer available on disk.");
    case Kind::unsupportedLanguage: return QStringLiteral("Unsupported language.");
    }
    // Reached only for a value outside the enum. The switch has no default, so the compiler can
    // warn when a new Kind is left without a text.
    return {};
}

TranscriptionTransportError::TranscriptionTransportError(HttpTransportError error, const QString& description)
    : m_error(error)
    , m_description(description)
    , m_what(description.toStdString())
{
}

// Prefers the QString kept by the two error classes with a description of their own. Any other
// exception, TranscriptionEmptyResultError among them, is read through what() as UTF-8, which that
// class needs for the dash in its text.
QString transcriptionErrorDescription(const std::exception& error)
{
    if (const auto* e = dynamic_cast<const TranscriptionFileClientError*>(&error))
        return e->errorDescription();
    if (const auto* e = dynamic_cast<const TranscriptionTransportError*>(&error))
        return e->errorDescription();
    return QString::fromUtf8(error.what());
}

// ---- client ----

TranscriptionFileClient::TranscriptionFileClient(
    std::shared_ptr<TokenStorageProtocol> tokenStorage, BaseUrlProvider baseUrl, QObject* parent)
    : QObject(parent)
    , m_tokenStorage(
          tokenStorage ? std::move(tokenStorage) : ServiceContainer::defaultTokenStorageForCurrentEnvironment())
{
    // The default is a function rather than a fixed URL, so the server environment is asked each
    // time the provider is called.
    if (!baseUrl)
        baseUrl = [] { return QUrl(ServerEnvironment::apiBaseURL()); };
    // The transport's token callback holds the storage weakly, so it does not extend the storage's
    // life. Once the storage is gone the callback gives an empty token.
    std::weak_ptr<TokenStorageProtocol> storage = m_tokenStorage;
    m_transport = new HttpTransport(
        std::move(baseUrl),
        [storage]() -> QString {
            // The token is looked up on each call and not captured, so a token stored by a refresh
            // is seen the next time the transport asks for it.
            const auto tokens = storage.lock();
            return tokens ? tokens->accessToken().value_or(QString()) : QString();
        },
        this);
}

// The transport is a child object and is deleted by QObject together with the client, so
// m_transport must not be used once a QPointer to the client has become null.
TranscriptionFileClient::~TranscriptionFileClient() = default;

TranscriptionFileClient& TranscriptionFileClient::shared()
{
    // Created on first use and never deleted, so its destructor does not run during static
    // destruction at exit.
    static TranscriptionFileClient* instance = new TranscriptionFileClient();
    return *instance;
}

bool TranscriptionFileClient::isSupportedLanguage(const QString& language)
{
    // The comparison is exact and case-sensitive: if the list holds "en", then "EN" is still
    // refused.
    for (const auto& pair : SupportedLanguages::allWithAuto())
        if (pair.code == language)
            return true;
    return false;
}

// The one road to the network for polls and uploads. It returns any HTTP answer, whatever its
// status, so the caller must check the status itself; only a missing sign-in, a bad URL or the
// lack of an answer throws here.
QCoro::Task<HttpResponse> TranscriptionFileClient::send(HttpRequest request)
{
    co_await NextTurn {};
    // Without a token the request would only come back as a 401, so it is stopped before anything
    // is sent.
    const auto token = m_tokenStorage->accessToken();
    if (!token || token->isEmpty())
        throw TranscriptionFileClientError(TranscriptionFileClientError::Kind::notAuthenticated);
    if (!m_transport->urlFor(request).isValid())
        throw TranscriptionFileClientError(TranscriptionFileClientError::Kind::invalidURL);
    request.withHeader("X-Platform", platformHeaderValue);

    // The client may be deleted during either wait below. The first answer is then still returned
    // to the caller, but no member is touched and no retry is made.
    QPointer<TranscriptionFileClient> self(this);
    // The transport consumes the request it is given, so a copy is sent and the original stays
    // intact for a retry.
    HttpRequest first = request;
    HttpResponse response = co_await m_transport->send(std::move(first));
    // A plain if and not a loop: a second 401 after the retry goes back to the caller, where
    // throwUnlessOk makes it a serverError with status 401.
    if (self && response.hasAnswer() && response.statusCode == 401) {
        const AccessTokenRefresh::Result refresh = co_await AccessTokenRefresh::attempt();
        // The service refused the refresh: only a new sign-in gives a token again.
        if (failureRequiresReauthentication(refresh.failure))
            throw TranscriptionFileClientError(TranscriptionFileClientError::Kind::notAuthenticated);
        // When the refresh fails for a reason that does not call for a new sign-in, or leaves no
        // token, the retry is skipped and the first 401 answer stays in response.
        if (self && !refresh.failure && m_tokenStorage->accessToken()) {
            HttpRequest retry = request;
            response = co_await m_transport->send(std::move(retry));
        }
    }
    // Tested before hasAnswer, so that a time-out or lost connection keeps its own error code and
    // description. invalidResponse is left for a reply that has neither an error nor an answer.
    if (response.error != HttpTransportError::None)
        throw TranscriptionTransportError(response.error, response.failureDescription());
    if (!response.hasAnswer())
        throw TranscriptionFileClientError(TranscriptionFileClientError::Kind::invalidResponse);
    co_return response;
}

void TranscriptionFileClient::throwUnlessOk(const HttpResponse& response)
{
    // Only 200 passes; other success codes such as 201 or 204 are errors too, because every caller
    // goes on to decode a JSON body.
    if (response.statusCode != 200)
        throw TranscriptionFileClientError(TranscriptionFileClientError::Kind::serverError, response.statusCode,
            parseServerErrorMessage(response.body));
}

// Shared by both poll methods. An empty optional means the service answered 404; every other
// failure is thrown, so a caller can tell "not found" from "could not ask".
QCoro::Task<std::optional<DiarizationPollResponse>> TranscriptionFileClient::getPoll(QString path)
{
    co_await NextTurn {};
    HttpRequest request = HttpRequest::make("GET", path);
    request.withTimeout(getTimeout);
    HttpResponse response = co_await send(std::move(request));
    // Must come before throwUnlessOk, which would turn the 404 into a serverError.
    if (response.statusCode == 404)
        co_return std::nullopt;
    throwUnlessOk(response);
    auto decoded = DiarizationPollResponse::decode(response.body);
    if (!decoded)
        throw TranscriptionFileClientError(TranscriptionFileClientError::Kind::decodingFailed);
    co_return decoded;
}

QCoro::Task<std::optional<DiarizationPollResponse>> TranscriptionFileClient::pollDiarization(QString taskId)
{
    // Not a coroutine itself: it builds the path and hands back getPoll's task. The path is passed
    // by value, so it lives in that task's frame after this function has returned.
    return getPoll(QStringLiteral("/transcription/diarization/") + HttpTransport::pathSegment(taskId));
}

QCoro::Task<std::optional<DiarizationPollResponse>> TranscriptionFileClient::recoverDiarizationByRecordingId(
    QString clientRecordingId)
{
    return getPoll(QStringLiteral("/transcription/recording/") + HttpTransport::pathSegment(clientRecordingId)
        + QStringLiteral("/diarization"));
}

QCoro::Task<DiarizeResponse> TranscriptionFileClient::diarizeRecord(QString audioId, QString language)
{
    // Every coroutine here suspends before it may throw: an exception thrown
    // before the first suspension corrupts the frame with the compiler we use.
    co_await NextTurn {};
    using Kind = TranscriptionFileClientError::Kind;
    // The checks for audio, language and sign-in come before the files are opened, so a call that
    // cannot succeed costs no file work. When several fail, the first in this order is the one
    // reported.
    if (!AudioFileWriter::audioFilesExist(audioId))
        throw TranscriptionFileClientError(Kind::audioNotAvailable);
    if (!isSupportedLanguage(language))
        throw TranscriptionFileClientError(Kind::unsupportedLanguage);
    const auto token = m_tokenStorage->accessToken();
    if (!token || token->isEmpty())
        throw TranscriptionFileClientError(Kind::notAuthenticated);
    // The files are opened and then read block by block on worker threads
    // while the body is sent: the audio is never whole in memory.
    QPointer<TranscriptionFileClient> self(this);
    // The lambda copies audioId, so the worker does not depend on this coroutine's frame.
    QFuture<OpenedRecording> opening
        = QtConcurrent::run([audioId] { return openRecordingAudio(audioId, /*withSystemAudio=*/true); });
    const OpenedRecording opened = co_await opening;
    // The client was deleted while the files were being opened. Going on would call send on a dead
    // object, so the task ends with an exception instead.
    if (!self)
        throw TranscriptionFileClientError(Kind::invalidResponse);
    if (!opened.source)
        throw TranscriptionFileClientError(Kind::fileReadFailed);
    // Valid for the rest of the coroutine because opened lives in its frame and holds the source.
    const MixedPcmSource& audio = *opened.source;
    const double sampleRate = opened.sampleRate;
    if (audio.systemBytes() > 0) {
        logInfo(QStringLiteral("🔬 Diarize: mixed mic(%1 bytes) + system(%2 bytes) → %3 bytes, sysAudioId=%4")
                    .arg(audio.microphoneBytes())
                    .arg(audio.systemBytes())
                    .arg(audio.size())
                    .arg(audio.systemAudioId().value_or(QString())),
            kDiarize);
    } else {
        // Separates two mic-only cases in the log: "nil" means the recording has no system audio
        // id, while an id here means there is one but it contributed no bytes.
        const QString sys = audio.systemAudioId().value_or(QStringLiteral("nil"));
        logInfo(QStringLiteral("🔬 Diarize: mic-only %1 bytes (sysAudioId=%2)").arg(audio.microphoneBytes()).arg(sys),
            kDiarize);
    }
    // The duration assumes mono 16-bit samples, two bytes each: 320000 bytes at 16000 Hz give
    // 320000 / 32000 = 10.0 s. A rate of zero logs 0.0 instead of dividing by it.
    logInfo(QStringLiteral("🔬 Diarize: WAV pcm=%1 bytes, sampleRate=%2, duration=%3s")
                .arg(audio.size())
                .arg(qint64(sampleRate))
                .arg(QString::asprintf("%.1f", sampleRate > 0 ? double(audio.size()) / (2 * sampleRate) : 0.0)),
        kDiarize);
    // The header states the length of the PCM data and goes out ahead of it, so the full size must
    // be known before the first block is read. One channel and 16 bits must match what the source
    // yields.
    const auto wavHeader = PendingAudioPlayer::wavHeader(audio.size(), sampleRate, 1, 16);
    if (!wavHeader)
        throw TranscriptionFileClientError(Kind::fileReadFailed);

    const QString boundary = newBoundary();
    HttpRequest request = HttpRequest::make("POST", QStringLiteral("/transcription/diarize"));
    request.withTimeout(postTimeout);
    request.contentType = "multipart/form-data; boundary=" + boundary.toUtf8();
    // The WAV header is joined to the form head, so it becomes the first bytes of the file part
    // and the PCM follows directly. This endpoint gets neither a purpose nor a client recording
    // id.
    request.bodyDevice = multipartBodyDevice(
        multipartHead(boundary, language, audioId + QStringLiteral(".wav"), QStringLiteral("audio/wav"), std::nullopt,
            std::nullopt)
            + *wavHeader,
        opened.source, multipartTail(boundary));
    HttpResponse response = co_await send(std::move(request));
    throwUnlessOk(response);
    auto decoded = DiarizeResponse::decode(response.body);
    if (!decoded)
        throw TranscriptionFileClientError(Kind::decodingFailed);
    co_return *decoded;
}

// Unlike diarizeRecord, this leaves the language check to uploadFile and the sign-in check to
// send, so those two errors come only after the file has been opened.
QCoro::Task<TranscriptionFileResponse> TranscriptionFileClient::retranscribeRecord(
    QString audioId, QString language, QString purpose, std::optional<QString> clientRecordingId)
{
    // Every coroutine here suspends before it may throw: an exception thrown
    // before the first suspension corrupts the frame with the compiler we use.
    co_await NextTurn {};
    using Kind = TranscriptionFileClientError::Kind;
    if (!AudioFileWriter::audioFilesExist(audioId))
        throw TranscriptionFileClientError(Kind::audioNotAvailable);
    // Opened on a worker thread; uploaded straight from the file, so no copy of
    // the audio is left in a temporary folder or held whole in memory. Only
    // the microphone is sent here.
    QPointer<TranscriptionFileClient> self(this);
    QFuture<OpenedRecording> opening
        = QtConcurrent::run([audioId] { return openRecordingAudio(audioId, /*withSystemAudio=*/false); });
    const OpenedRecording opened = co_await opening;
    if (!self)
        throw TranscriptionFileClientError(Kind::invalidResponse);
    if (!opened.source)
        throw TranscriptionFileClientError(Kind::fileReadFailed);
    const auto wavHeader = PendingAudioPlayer::wavHeader(opened.source->size(), opened.sampleRate, 1, 16);
    if (!wavHeader)
        throw TranscriptionFileClientError(Kind::fileReadFailed);
    // The operands of co_await are plain names: temporaries built inside a
    // co_await expression are destroyed twice by the compiler we use.
    QString filename = audioId + QStringLiteral(".wav");
    QString mimeType = QStringLiteral("audio/wav");
    // The source yields bare PCM, and the prefix makes the uploaded part a complete WAV file.
    QByteArray prefix = *wavHeader;
    std::shared_ptr<PcmSource> source = opened.source;
    std::optional<QString> purposeField;
    // "sharing" is expressed by leaving the field out. Any other purpose, even an empty one, is
    // sent as given.
    if (purpose != QLatin1String("sharing"))
        purposeField = purpose;
    TranscriptionFileResponse response = co_await uploadFile(std::move(language), std::move(filename),
        std::move(mimeType), std::move(prefix), std::move(source), std::move(purposeField),
        std::move(clientRecordingId));
    co_return response;
}

QCoro::Task<TranscriptionFileResponse> TranscriptionFileClient::transcribeFile(
    QString filePath, QString language, QString purpose, std::optional<QString> clientRecordingId)
{
    // Every coroutine here suspends before it may throw: an exception thrown
    // before the first suspension corrupts the frame with the compiler we use.
    co_await NextTurn {};
    using Kind = TranscriptionFileClientError::Kind;
    // Checked here as well as in send, so that a signed-out user gets notAuthenticated before the
    // file is opened, even when the path is bad.
    const auto token = m_tokenStorage->accessToken();
    if (!token || token->isEmpty())
        throw TranscriptionFileClientError(Kind::notAuthenticated);
    QPointer<TranscriptionFileClient> self(this);
    // There is no second file to mix in, so the source is the chosen file alone.
    QFuture<std::shared_ptr<MixedPcmSource>> opening
        = QtConcurrent::run([filePath] { return MixedPcmSource::open(filePath, std::nullopt); });
    std::shared_ptr<PcmSource> source = co_await opening;
    if (!self)
        throw TranscriptionFileClientError(Kind::invalidResponse);
    if (!source)
        throw TranscriptionFileClientError(Kind::fileReadFailed);
    const QString name = QFileInfo(filePath).fileName();
    QString filename = name.isEmpty() ? QStringLiteral("audio.wav") : safeFileName(name);
    // Taken from the real path and not from the name sent, so a file renamed to "audio.wav" for
    // the form keeps its own type: "my talk.mp3" is still sent as audio/mpeg. An unknown or
    // missing extension is declared as audio/wav.
    QString mimeType = mimeTypeForFile(filePath).value_or(QStringLiteral("audio/wav"));
    std::optional<QString> purposeField;
    if (purpose != QLatin1String("sharing"))
        purposeField = purpose;
    // Left empty: no header is put in front, and the file part holds just what the source yields.
    QByteArray prefix;
    TranscriptionFileResponse response = co_await uploadFile(std::move(language), std::move(filename),
        std::move(mimeType), std::move(prefix), std::move(source), std::move(purposeField),
        std::move(clientRecordingId));
    co_return response;
}

// The common end of retranscribeRecord and transcribeFile. All parameters are taken by value
// because the coroutine outlives the call expression; references could dangle after the first
// suspension.
QCoro::Task<TranscriptionFileResponse> TranscriptionFileClient::uploadFile(QString language, QString filename,
    QString mimeType, QByteArray filePrefix, std::shared_ptr<PcmSource> fileSource, std::optional<QString> purpose,
    std::optional<QString> clientRecordingId)
{
    co_await NextTurn {};
    if (!isSupportedLanguage(language))
        throw TranscriptionFileClientError(TranscriptionFileClientError::Kind::unsupportedLanguage);
    const QString boundary = newBoundary();
    HttpRequest request = HttpRequest::make("POST", QStringLiteral("/transcription/file"));
    request.withTimeout(postTimeout);
    request.contentType = "multipart/form-data; boundary=" + boundary.toUtf8();
    // The same boundary must be used in the content type, the head and the tail, or the service
    // cannot split the form.
    request.bodyDevice = multipartBodyDevice(
        multipartHead(boundary, language, filename, mimeType, purpose, clientRecordingId) + filePrefix,
        std::move(fileSource), multipartTail(boundary));
    HttpResponse response = co_await send(std::move(request));
    throwUnlessOk(response);
    auto decoded = TranscriptionFileResponse::decode(response.body);
    if (!decoded)
        throw TranscriptionFileClientError(TranscriptionFileClientError::Kind::decodingFailed);
    co_return *decoded;
}

QByteArray TranscriptionFileClient::buildMultipartBody(const QString& boundary, const QString& language,
    const QString& filename, const QString& mimeType, const QByteArray& fileData, const std::optional<QString>& purpose,
    const std::optional<QString>& clientRecordingId)
{
    // Uses the same head and tail as the streamed uploads, so both forms of the body have one
    // layout; here the file's bytes are held in memory.
    return multipartHead(boundary, language, filename, mimeType, purpose, clientRecordingId) + fileData
        + multipartTail(boundary);
}

// Writes the text fields first and the file part last, since the file's bytes are appended
// straight after the returned text. Values are inserted as they are, so the caller must pass a
// filename that fits between quotes.
QByteArray TranscriptionFileClient::multipartHead(const QString& boundary, const QString& language,
    const QString& filename, const QString& mimeType, const std::optional<QString>& purpose,
    const std::optional<QString>& clientRecordingId)
{
    const QString crlf = QStringLiteral("\r\n");
    QByteArray body;
    appendUTF8(body, QStringLiteral("--") + boundary + crlf);
    // The empty line (two CRLFs) separates a part's headers from its value. With boundary B and
    // language en, the part reads: --B, the Content-Disposition line, an empty line, en.
    appendUTF8(
        body, QStringLiteral("Content-Disposition: form-data; name=\"language\"") + crlf + crlf + language + crlf);
    if (purpose) {
        appendUTF8(body,
            QStringLiteral("--") + boundary + crlf + QStringLiteral("Content-Disposition: form-data; name=\"purpose\"")
                + crlf + crlf + *purpose + crlf);
    }
    // An empty id is dropped like a missing one, whereas the purpose above is written whenever it
    // is set.
    if (clientRecordingId && !clientRecordingId->isEmpty()) {
        appendUTF8(body,
            QStringLiteral("--") + boundary + crlf
                + QStringLiteral("Content-Disposition: form-data; name=\"client_recording_id\"") + crlf + crlf
                + *clientRecordingId + crlf);
    }
    appendUTF8(body,
        QStringLiteral("--") + boundary + crlf
            + QStringLiteral("Content-Disposition: form-data; name=\"file\"; filename=\"") + filename
            + QStringLiteral("\"") + crlf);
    // Ends with the empty line that closes the headers, so the very next byte belongs to the file.
    // Anything added after this would become part of the audio.
    appendUTF8(body, QStringLiteral("Content-Type: ") + mimeType + crlf + crlf);
    return body;
}

QByteArray TranscriptionFileClient::multipartTail(const QString& boundary)
{
    // The leading CRLF belongs to the boundary and not to the file, and the two dashes after the
    // boundary end the form. For a 45-character boundary the tail is 53 bytes.
    return QStringLiteral("\r\n--%1--\r\n").arg(boundary).toUtf8();
}

HttpBodyDevice TranscriptionFileClient::multipartBodyDevice(
    QByteArray head, std::shared_ptr<PcmSource> source, QByteArray tail, qint64 blockBytes)
{
    HttpBodyDevice body;
    // Computed before head, source and tail are moved into the lambda below. It must equal the
    // bytes the device delivers, so all three parts are counted; a null source counts as zero.
    body.size = head.size() + (source ? source->size() : 0) + tail.size();
    // A factory and not a single device: each call builds a new device from the kept parts, so a
    // request sent again after a 401 need not reuse one that was already read. The captured
    // shared_ptr keeps the source alive as long as the request body exists.
    body.make = [head = std::move(head), source = std::move(source), tail = std::move(tail), blockBytes] {
        return std::make_unique<StreamedBodyDevice>(head, source, tail, blockBytes);
    };
    return body;
}

// Looks for the most specific text first: detail.error, then a plain detail, then the error object
// or string, and last the body itself. A result may be empty; errorDescription then shows its
// general sentence.
std::optional<QString> TranscriptionFileClient::parseServerErrorMessage(const QByteArray& body)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error == QJsonParseError::NoError && doc.isObject()) {
        const QJsonObject o = doc.object();
        const QJsonValue detail = o.value(QStringLiteral("detail"));
        // A detail of another shape, such as a list, matches neither test and falls through to
        // "error" below.
        if (detail.isObject() && detail.toObject().value(QStringLiteral("error")).isString())
            return detail.toObject().value(QStringLiteral("error")).toString();
        if (detail.isString())
            return detail.toString();
        const QJsonValue err = o.value(QStringLiteral("error"));
        if (err.isObject()) {
            const QJsonObject e = err.toObject();
            const QJsonValue code = e.value(QStringLiteral("code"));
            const QJsonValue message = e.value(QStringLiteral("message"));
            // With both parts the code leads: code "E1" and message "Too long" give "E1: Too
            // long".
            if (code.isString() && message.isString() && !message.toString().isEmpty())
                return code.toString() + QStringLiteral(": ") + message.toString();
            if (message.isString())
                return message.toString();
            if (code.isString())
                return code.toString();
            // An error object with neither text ends the search here, so the raw JSON is not shown
            // as the message.
            return std::nullopt;
        }
        if (err.isString())
            return err.toString();
    }
    // Reached for a body that is not a JSON object, or one without a usable field; the text is
    // then passed on whole. Stateless makes a sequence cut off at the end count as an error
    // instead of being kept for a later call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(body);
    // Meaningful only after the line above has run the decoding. Bytes that are not UTF-8 give no
    // message at all rather than garbled text.
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

std::optional<QString> TranscriptionFileClient::mimeTypeForFile(const QString& filePath)
{
    // Only the part after the last dot counts, in lower case: "talk.final.MP3" gives "mp3" and so
    // audio/mpeg. The contents of the file are not looked at.
    const QString extension = QFileInfo(filePath).suffix().toLower();
    if (extension.isEmpty())
        return std::nullopt;
    // Built once on the first call. An extension missing here gives nullopt, and it is the caller
    // that picks the fallback type.
    static const QHash<QString, QString> types = {
        {QStringLiteral("wav"), QStringLiteral("audio/wav")},
        {QStringLiteral("mp3"), QStringLiteral("audio/mpeg")},
        {QStringLiteral("m4a"), QStringLiteral("audio/mp4")},
        {QStringLiteral("mp4"), QStringLiteral("video/mp4")},
        {QStringLiteral("aac"), QStringLiteral("audio/aac")},
        {QStringLiteral("flac"), QStringLiteral("audio/flac")},
        {QStringLiteral("ogg"), QStringLiteral("audio/ogg")},
        {QStringLiteral("webm"), QStringLiteral("audio/webm")},
    };
    const auto it = types.constFind(extension);
    if (it == types.constEnd())
        return std::nullopt;
    return *it;
}
