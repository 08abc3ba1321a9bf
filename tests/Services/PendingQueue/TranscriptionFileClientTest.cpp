/*
 * Checks the client that uploads recordings for transcription and diarization, from the bytes it
 * sends to the errors it reports. Plain tests cover the multipart body, the decoding of answers
 * and the choice of server error messages. The fixture tests send real requests to a local fake
 * service, which logs them and answers by route, and compare the logged bodies with ones built in
 * memory. The access token comes from a storage shared by client and test, and the refresh after a
 * 401 is a process-wide hook that each test sets for itself.
 */
#include "PendingAudioFixture.h"

#include "Architecture/NextTurn.h"
#include "Services/Auth/AuthError.h"
#include "Services/Auth/InMemoryTokenStorage.h"
#include "Services/Network/AccessTokenRefresh.h"
#include "Services/Network/TlsTrust.h"
#include "Services/PendingQueue/PendingAudioPlayer.h"
#include "Services/Transcription/TranscriptionFileClient.h"
#include "support/FakePendingPeer.h"
#include "support/FakeService.h"
#include "support/RunTask.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <qcoro/qcorotask.h>

namespace {

using Kind = TranscriptionFileClientError::Kind;

// Runs the task to its end and gives the kind of its error. Success and an error of another type
// both give nullopt, so a comparison with a kind fails in either case.
template <class T> std::optional<Kind> errorKindOf(QCoro::Task<T> task)
{
    const auto error = runTask(std::move(task)).template errorAs<TranscriptionFileClientError>();
    return error ? std::optional(error->kind()) : std::nullopt;
}

} // namespace

// Starts a fresh service for each test, with its certificate trusted and a token stored before the
// first request. The client is constructed before SetUp runs, so it gets the address as a function
// instead of a value taken before the service has started.
class TranscriptionFileClientTest : public PendingAudioFixture {
protected:
    void SetUp() override
    {
        PendingAudioFixture::SetUp();
        ASSERT_TRUE(service.start()) << service.errorString().toStdString();
        installTrustedCertificatesFromFile(service.caFilePath());
        FakePendingPeer::install(service);
        tokens->setAccessToken(QStringLiteral("token-1"));
    }
    void TearDown() override
    {
        // The hook is shared by the whole process and the tests' lambdas refer to their own
        // locals, so it must not outlive the test that set it.
        AccessTokenRefresh::setShared({});
        PendingAudioFixture::TearDown();
    }

    FakeService service;
    std::shared_ptr<InMemoryTokenStorage> tokens = std::make_shared<InMemoryTokenStorage>();
    TranscriptionFileClient client {tokens, [this] { return QUrl(service.baseUrl() + QStringLiteral("/api/v1")); }};
};

TEST(MultipartBodyTest, PartsInOrderWithCrlfAndOmittedParts)
{
    // The length is given because the literal holds a zero byte, at which a plain conversion would
    // stop. Together with the CRLF inside, it shows that file content passes through unchanged.
    const QByteArray file("RIFF\r\n\0x", 8);
    const QByteArray head = "--B\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\nde\r\n";
    const QByteArray purpose = "--B\r\nContent-Disposition: form-data; name=\"purpose\"\r\n\r\nrecovery\r\n";
    const QByteArray emptyPurpose = "--B\r\nContent-Disposition: form-data; name=\"purpose\"\r\n\r\n\r\n";
    const QByteArray client = "--B\r\nContent-Disposition: form-data; name=\"client_recording_id\"\r\n\r\ncr-1\r\n";
    const QByteArray tail = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"A.wav\"\r\n"
                            "Content-Type: audio/wav\r\n\r\n"
        + file + "\r\n--B--\r\n";
    struct Case {
        std::optional<QString> purpose, clientId;
        QByteArray expected;
    };
    // The two optional fields differ when empty: an empty purpose is still sent as a part without
    // content, while an empty client id is left out just like an absent one.
    const std::vector<Case> cases = {
        {QStringLiteral("recovery"), QStringLiteral("cr-1"), head + purpose + client + tail},
        {std::nullopt, std::nullopt, head + tail},
        {QString(), QString(), head + emptyPurpose + tail},
    };
    for (const Case& c : cases)
        EXPECT_EQ(
            TranscriptionFileClient::buildMultipartBody("B", "de", "A.wav", "audio/wav", file, c.purpose, c.clientId),
            c.expected);
}

TEST(TranscriptionResponsesTest, StrictDecoding)
{
    // An empty text is a valid answer, from silence for instance, but null is not. A count given
    // as a string fails the whole answer even though the text is readable.
    EXPECT_TRUE(TranscriptionFileResponse::decode(R"({"text":""})"));
    EXPECT_FALSE(TranscriptionFileResponse::decode(R"({"text":null})"));
    EXPECT_FALSE(TranscriptionFileResponse::decode(R"({"text":"a","word_count":"3"})"));
    EXPECT_FALSE(TranscriptionFileResponse::decode(R"([])"));

    const QByteArray segment
        = R"({"speaker_id":"s","speaker_label":"S","text":"t","start":1,"end":2.5,"start_formatted":"0","end_formatted":"1"})";
    // The closing brace is missing on purpose, so that each check can append its own last fields.
    const QByteArray diarize = R"({"segments":[)" + segment
        + R"(],"speaker_count":1,"processed_text":"p","plain_text":"x","stt_provider":"f")";
    // An optional field may be null and unknown keys are ignored, but an optional field of the
    // wrong type, as in the next check, fails the decoding.
    EXPECT_TRUE(DiarizeResponse::decode(diarize + R"(,"summary":null,"unknown":[1]})"));
    EXPECT_FALSE(DiarizeResponse::decode(diarize + R"(,"summary":[]})"));
    // The speaker count is missing here, and it is required even when there are no segments.
    EXPECT_FALSE(
        DiarizeResponse::decode(R"({"segments":[],"processed_text":"p","plain_text":"x","stt_provider":"f"})"));
    // The replacement changes the array in place, so it works on a copy: start turns from the
    // number 1 into a string.
    EXPECT_FALSE(DiarizeResponse::decode(QByteArray(diarize).replace("\"start\":1", "\"start\":\"1\"") + "}"));

    // A poll may come before there is any result, so status alone is enough, and without it
    // decoding fails.
    const auto poll = DiarizationPollResponse::decode(R"({"status":"processing","action_items":null})");
    ASSERT_TRUE(poll);
    EXPECT_EQ(poll->status, "processing");
    EXPECT_FALSE(poll->segments);
    EXPECT_FALSE(DiarizationPollResponse::decode(R"({"task_id":"t"})"));
}

TEST(ServerErrorMessageTest, FirstMatchingRuleGivesTheMessage)
{
    struct Case {
        QByteArray body;
        std::optional<QString> message;
    };
    // An error's code and message are joined as "C: M"; without a message the code stands alone,
    // but an empty message gives an empty text. JSON that matches no rule and bytes that aren't
    // UTF-8 give nullopt, while other plain text is taken as it is.
    const std::vector<Case> cases = {
        {R"({"detail":{"error":"x"}})", QStringLiteral("x")},
        {R"({"detail":"x"})", QStringLiteral("x")},
        {R"({"error":{"code":"C","message":"M"}})", QStringLiteral("C: M")},
        {R"({"error":{"code":"C","message":""}})", QString()},
        {R"({"error":{"code":"C"}})", QStringLiteral("C")},
        {R"({"error":{}})", std::nullopt},
        {R"({"error":"e"})", QStringLiteral("e")},
        {"plain text", QStringLiteral("plain text")},
        {"", QString()},
        {"\xff\xfe", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TranscriptionFileClient::parseServerErrorMessage(c.body), c.message) << c.body.toStdString();
    // With an empty server message the user still gets a general sentence.
    EXPECT_EQ(TranscriptionFileClientError(Kind::serverError, 500, QString()).errorDescription(),
        "An unexpected server error occurred. Please try again.");
}

TEST_F(TranscriptionFileClientTest, RetranscriptionUploadsTheMicrophoneAsWavWithExactBody)
{
    PendingAudioMetadata m = metadata(newId());
    // The expected body below calls buildWAV without a rate, so the recording has to use the rate
    // that buildWAV assumes by itself.
    m.sampleRate = 16000;
    const QByteArray pcm(6400, '\x11');
    writePair(m, pcm);

    const auto result = QCoro::waitFor(
        client.retranscribeRecord(m.id, QStringLiteral("en"), QStringLiteral("recovery"), QStringLiteral("rec-7")));
    EXPECT_EQ(result.text, FakePendingPeer::defaultText);

    const auto requests = service.requests("POST", FakePendingPeer::filePath);
    ASSERT_EQ(requests.size(), 1);
    const FakeRequest& request = requests[0];
    EXPECT_EQ(request.header("Authorization"), "Bearer token-1");
    EXPECT_EQ(request.header("X-Platform"), "macOS");
    const QByteArray contentType = request.header("Content-Type");
    ASSERT_TRUE(contentType.startsWith("multipart/form-data; boundary=Boundary-"));
    // The boundary is new for each request, so it has to be read from the header before the
    // expected body can be built.
    const QString boundary = QString::fromLatin1(contentType.mid(contentType.indexOf('=') + 1));
    // "Boundary-" has nine characters; what follows must have the form of a recording id.
    EXPECT_TRUE(AudioFileWriter::isValidRecordingId(boundary.mid(9)));
    const QByteArray wav = *PendingAudioPlayer::buildWAV(pcm);
    EXPECT_EQ(request.body,
        TranscriptionFileClient::buildMultipartBody(
            boundary, "en", m.id + ".wav", "audio/wav", wav, QStringLiteral("recovery"), QStringLiteral("rec-7")));
    const auto parts = FakePendingPeer::parseMultipart(request);
    // The WAV header takes 44 bytes, and the untouched PCM follows.
    EXPECT_EQ(parts.value("file").data.mid(44), pcm);
    // Nothing of the audio is left in the temporary folder.
    EXPECT_TRUE(QDir::temp().entryList({QStringLiteral("*retranscribe*")}).isEmpty());
}

TEST_F(TranscriptionFileClientTest, DiarizationMixesSystemAudioAndSendsNoPurpose)
{
    PendingAudioMetadata m = metadata(newId());
    m.systemAudioId = newId();
    writePair(m, QByteArray("\x01\x00\x02\x00", 4));
    writeFile(*m.systemAudioId + ".pcm", QByteArray("\x10\x00\x20\x00\x30\x00", 6));

    const DiarizeResponse response = QCoro::waitFor(client.diarizeRecord(m.id, QStringLiteral("de")));
    EXPECT_EQ(response.speakerCount, 1);
    // The service returns its log by value; with no request logged, value(0) gives an empty one
    // and the checks below fail instead of reading out of range.
    const auto parts = FakePendingPeer::parseMultipart(service.requests("POST", FakePendingPeer::diarizePath).value(0));
    EXPECT_EQ(parts.keys(), (QStringList {"file", "language"}));
    EXPECT_EQ(parts.value("language").data, "de");
    EXPECT_EQ(parts.value("file").filename, m.id + ".wav");
    // In little-endian samples 0x01 + 0x10 = 0x11 and 0x02 + 0x20 = 0x22; the third system sample
    // has no microphone partner and stays 0x30.
    EXPECT_EQ(parts.value("file").data.mid(44), QByteArray("\x11\x00\x22\x00\x30\x00", 6));
}

// The upload is read from the files while it is sent; what the service gets is
// byte for byte the body built in memory from the whole files.
TEST_F(TranscriptionFileClientTest, StreamedUploadsEqualTheBodiesBuiltFromTheWholeFiles)
{
    PendingAudioMetadata m = metadata(newId());
    m.systemAudioId = newId();
    m.sampleRate = 24000;
    // The microphone's 700001 bytes end in half a sample and the system audio runs on beyond them,
    // so the mix meets an uneven end at a realistic size.
    QByteArray mic(700'001, Qt::Uninitialized), system(900'000, Qt::Uninitialized);
    for (qsizetype i = 0; i < mic.size(); ++i)
        mic[i] = char(i * 13);
    for (qsizetype i = 0; i < system.size(); ++i)
        system[i] = char(i * 5 + 1);
    writePair(m, mic);
    writeFile(*m.systemAudioId + ".pcm", system);
    const auto boundaryOf = [](const FakeRequest& request) {
        const QByteArray type = request.header("Content-Type");
        return QString::fromLatin1(type.mid(type.indexOf('=') + 1));
    };

    QCoro::waitFor(client.diarizeRecord(m.id, QStringLiteral("de")));
    const FakeRequest diarize = service.requests("POST", FakePendingPeer::diarizePath).value(0);
    // The rate of 24000 comes from the metadata and has to reach the WAV header, since buildWAV
    // would otherwise write its default.
    EXPECT_EQ(diarize.body,
        TranscriptionFileClient::buildMultipartBody(boundaryOf(diarize), "de", m.id + ".wav", "audio/wav",
            *PendingAudioPlayer::buildWAV(AudioFileWriter::mixPCMStreams(mic, system), 24000), std::nullopt,
            std::nullopt));
    // The length is announced before the files are read, so it must equal what is really sent.
    EXPECT_EQ(diarize.header("Content-Length"), QByteArray::number(diarize.body.size()));

    // The same recording still names system audio, but retranscription sends the microphone alone,
    // odd last byte included.
    QCoro::waitFor(client.retranscribeRecord(m.id, "en", "retranscribe", QStringLiteral("cr-2")));
    const FakeRequest file = service.requests("POST", FakePendingPeer::filePath).value(0);
    EXPECT_EQ(file.body,
        TranscriptionFileClient::buildMultipartBody(boundaryOf(file), "en", m.id + ".wav", "audio/wav",
            *PendingAudioPlayer::buildWAV(mic, 24000), QStringLiteral("retranscribe"), QStringLiteral("cr-2")));

    // A file that is not a recording goes up as it is, under its own name and type and without a
    // WAV header. The argument "sharing" leaves no purpose part in the body.
    const QString other = path(QStringLiteral("talk.flac"));
    writeFile(QStringLiteral("talk.flac"), system);
    QCoro::waitFor(client.transcribeFile(other, "en", "sharing", std::nullopt));
    // Index 1, because the retranscription above was the first request on this route.
    const FakeRequest shared = service.requests("POST", FakePendingPeer::filePath).value(1);
    EXPECT_EQ(shared.body,
        TranscriptionFileClient::buildMultipartBody(
            boundaryOf(shared), "en", "talk.flac", "audio/flac", system, std::nullopt, std::nullopt));
}

TEST_F(TranscriptionFileClientTest, FailuresInTheirOrderAndOnlyTwoHundredSucceeds)
{
    // This id has no files and there is no token either, so the error shows which check comes
    // first: the audio, then the sign-in.
    const QString missing = newId();
    tokens->setAccessToken(std::nullopt);
    EXPECT_EQ(errorKindOf(client.retranscribeRecord(missing, "en", "recovery", std::nullopt)), Kind::audioNotAvailable);
    EXPECT_EQ(errorKindOf(client.diarizeRecord(missing, "en")), Kind::audioNotAvailable);
    const PendingAudioMetadata m = metadata(newId());
    writePair(m);
    EXPECT_EQ(errorKindOf(client.retranscribeRecord(m.id, "en", "recovery", std::nullopt)), Kind::notAuthenticated);
    EXPECT_EQ(errorKindOf(client.pollDiarization("t")), Kind::notAuthenticated);
    tokens->setAccessToken(QStringLiteral("token-1"));
    // A line break in the language could end its form field early, so such a value is refused
    // before a body is sent.
    EXPECT_EQ(errorKindOf(client.retranscribeRecord(m.id, "en\r\nX: 1", "recovery", std::nullopt)),
        Kind::unsupportedLanguage);
    // All the failures so far happen before the network is used.
    EXPECT_EQ(service.requests().size(), 0);

    // Apart from 204 these answers carry a readable text, yet any status but 200 is a server error
    // that keeps its number.
    for (int status : {202, 204, 404, 500}) {
        service.route("POST", FakePendingPeer::filePath,
            status == 204 ? FakeAnswer::text(204, {}) : FakeAnswer::json(status, QJsonObject {{"text", "x"}}));
        const auto error = runTask(client.retranscribeRecord(m.id, "en", "recovery", std::nullopt))
                               .errorAs<TranscriptionFileClientError>();
        ASSERT_TRUE(error) << status;
        EXPECT_EQ(error->kind(), Kind::serverError);
        EXPECT_EQ(error->status(), status);
    }
    // The status is right but the required text is missing, so this is a decoding error and not a
    // server error.
    service.route("POST", FakePendingPeer::filePath, FakeAnswer::json(200, QJsonObject {{"words", 1}}));
    EXPECT_EQ(errorKindOf(client.retranscribeRecord(m.id, "en", "recovery", std::nullopt)), Kind::decodingFailed);
}

TEST_F(TranscriptionFileClientTest, PollsTreat404AsNoResultAndEncodeIdentifiersAsOneSegment)
{
    // The fake has no result for this id. The 404 comes back as an empty value and not as an
    // exception, so a caller can tell "nothing there" from a failure.
    EXPECT_FALSE(QCoro::waitFor(client.recoverDiarizationByRecordingId(QStringLiteral("a/../b?c"))));
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1);
    // Slashes and the question mark are escaped, so the id can neither add path segments nor start
    // a query. The dots stay, harmless inside one segment.
    EXPECT_EQ(requests[0].rawPath, "/api/v1/transcription/recording/a%2F..%2Fb%3Fc/diarization");
    EXPECT_EQ(requests[0].header("X-Platform"), "macOS");

    service.routePrefix("GET", FakePendingPeer::diarizationPrefix,
        {FakeAnswer::json(200, QJsonObject {{"status", "completed"}, {"total_words", 3}})});
    const auto poll = QCoro::waitFor(client.pollDiarization(QStringLiteral("task-1")));
    ASSERT_TRUE(poll);
    EXPECT_EQ(poll->totalWords, 3);
}

TEST_F(TranscriptionFileClientTest, Unauthorized401RefreshesOnceAndRetriesOnce)
{
    const PendingAudioMetadata m = metadata(newId());
    writePair(m);
    int refreshes = 0;
    // The refresh returns nothing; the client has to read the new token from the storage for its
    // second attempt.
    AccessTokenRefresh::setShared([&]() -> QCoro::Task<void> {
        ++refreshes;
        tokens->setAccessToken(QStringLiteral("token-2"));
        co_return;
    });
    // The answers are used in order: the first attempt gets the 401, the retry the 200.
    service.route("POST", FakePendingPeer::filePath,
        QList<FakeAnswer> {FakeAnswer::json(401, QJsonObject {}), FakeAnswer::json(200, QJsonObject {{"text", "ok"}})});
    EXPECT_EQ(QCoro::waitFor(client.retranscribeRecord(m.id, "en", "recovery", std::nullopt)).text, "ok");
    EXPECT_EQ(refreshes, 1);
    const auto requests = service.requests("POST", FakePendingPeer::filePath);
    ASSERT_EQ(requests.size(), 2);
    // Had the retry kept the header of the first attempt, it would still say token-1.
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer token-2");
    // The retry sends the streamed body whole again.
    EXPECT_EQ(requests[1].body, requests[0].body);
    EXPECT_EQ(requests[1].body.size(), requests[0].header("Content-Length").toLongLong());

    // From here on each attempt is refused, so the retry fails too, and its 401 is reported
    // instead of starting another refresh.
    service.route("POST", FakePendingPeer::filePath, FakeAnswer::json(401, QJsonObject {}));
    const auto error = runTask(client.retranscribeRecord(m.id, "en", "recovery", std::nullopt))
                           .errorAs<TranscriptionFileClientError>();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status(), 401);
    EXPECT_EQ(refreshes, 2);
    // Two requests from the first call and two from this one: an attempt and a single retry each.
    EXPECT_EQ(service.requests("POST", FakePendingPeer::filePath).size(), 4);
}

// A refresh the service refuses means only a new sign-in gives a token again:
// the call fails as not signed in and nothing more is sent. Any other failed
// refresh leaves the refused answer as it came.
TEST_F(TranscriptionFileClientTest, ARefusedRefreshFailsAsNotSignedIn)
{
    const PendingAudioMetadata m = metadata(newId());
    writePair(m);
    // Each case throws one error from the refresh and names the kind the upload must then report.
    // Refusals with 401 or 403 and a missing refresh token mean the sign-in is over; a 503 or a
    // timeout says nothing about it, so the upload's own 401 stays a server error.
    const struct Case {
        const char* name;
        std::function<void()> fail;
        Kind kind;
    } cases[] = {
        {"refused 401", [] { throw AuthError::tokenExchangeFailed(QStringLiteral("Status 401")); },
            Kind::notAuthenticated},
        {"refused 403", [] { throw AuthError::tokenExchangeFailed(QStringLiteral("Status 403")); },
            Kind::notAuthenticated},
        {"no refresh token", [] { throw AuthError::notAuthenticated(); }, Kind::notAuthenticated},
        {"service failing", [] { throw AuthError::tokenExchangeFailed(QStringLiteral("Status 503")); },
            Kind::serverError},
        {"no answer", [] { throw AuthTransportError(QStringLiteral("The request timed out.")); }, Kind::serverError},
    };
    service.route("POST", FakePendingPeer::filePath, FakeAnswer::json(401, QJsonObject {}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The log is emptied for each case, so the count at the end covers this call alone.
        service.clearLog();
        AccessTokenRefresh::setShared([&c]() -> QCoro::Task<void> {
            co_await NextTurn {}; // throwing before the first suspension is not safe with our compiler
            c.fail();
        });
        const auto error = runTask(client.retranscribeRecord(m.id, "en", "recovery", std::nullopt))
                               .errorAs<TranscriptionFileClientError>();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), c.kind);
        // Without a new token there is no retry, whichever way the refresh failed.
        EXPECT_EQ(service.requests("POST", FakePendingPeer::filePath).size(), 1);
    }
}
