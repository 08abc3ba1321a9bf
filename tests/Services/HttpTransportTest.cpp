/*
 * Drives HttpTransport over HTTPS against a FakeService peer: a test registers scripted answers by
 * method and path, sends requests, then compares the response with what the peer recorded. Network
 * traffic runs in real time while request timeouts run on a TestClock, so a deadline passes only
 * when a test advances that clock. The peer must be started and its certificate trusted before the
 * first request. Failures are told apart by the error value of the response, with status 0 when no
 * answer came.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>

#include <QCoro/QCoroTask>

#include "Async/CancellationToken.h"
#include "Async/Clock.h"
#include "Platform/Audio/PcmSource.h"
#include "Services/Network/HttpTransport.h"
#include "Services/Network/StreamedBodyDevice.h"
#include "Services/Network/TlsTrust.h"
#include "support/FakeService.h"

using namespace std::chrono_literals;

namespace {

class HttpTransportTest : public ::testing::Test {
protected:
    // ASSERT leaves this function at the first failure, and googletest then skips the test body,
    // so no test runs against a peer that is not up or not trusted.
    void SetUp() override
    {
        ASSERT_TRUE(service.start()) << service.errorString().toStdString();
        qputenv("SSL_CERT_FILE", service.caFilePath().toLocal8Bit());
        // The certificate path reaches this call only through SSL_CERT_FILE, so the variable has
        // to be set first. The count of 1 is the peer's own CA; without it each request to the
        // peer would end in a TLS error.
        ASSERT_EQ(installExtraTrustedCertificates(), 1);
        Clock::setShared(&clock);
    }

    void TearDown() override
    {
        // The shared clock is a member of this fixture and dies with it, so the global pointer is
        // cleared first.
        Clock::setShared(nullptr);
        qunsetenv("SSL_CERT_FILE");
    }

    // Runs an event loop until the task ends. The test body is blocked meanwhile and cannot
    // advance the clock, so this suits only requests that end without a timeout.
    HttpResponse send(HttpRequest request) { return QCoro::waitFor(transport.send(std::move(request))); }

    // Starts a request and returns once the peer has received it.
    QCoro::Task<HttpResponse> sendAndAwaitArrival(HttpRequest request)
    {
        // The spy exists before the request is sent, so the signal cannot be missed.
        QSignalSpy arrived(&service, &FakeService::requestReceived);
        auto task = transport.send(std::move(request));
        // EXPECT rather than ASSERT, because ASSERT needs a function returning void. The limit is
        // 10 s of real time, independent of the test clock.
        EXPECT_TRUE(arrived.wait(10'000));
        // This function is no coroutine: the task, already running since the send call, is moved
        // out to the caller.
        return task;
    }

    // Members are destroyed in reverse order, so the transport goes before the token and the
    // service that its lambdas read.
    TestClock clock;
    FakeService service;
    QString accessToken = QStringLiteral("token-1");
    // Both values are passed as functions, because the peer is started only in SetUp, after this
    // member is built, and because tests change the token between sends.
    HttpTransport transport {
        [this] { return QUrl(service.baseUrl() + QStringLiteral("/api/v1")); }, [this] { return accessToken; }};
};

TEST_F(HttpTransportTest, HttpsRoundTripCarriesJsonTokenHeadersAndQuery)
{
    // Sends the received body back with one field added, so the answer proves that the peer could
    // parse the JSON.
    service.route("POST", QStringLiteral("/api/v1/echo"), [](const FakeRequest& request) {
        QJsonObject answer = request.json().object();
        answer.insert(QStringLiteral("seen"), true);
        return FakeAnswer::json(201, answer).withHeader("X-Request-Id", "r-7");
    });

    HttpRequest request = HttpRequest::make("POST", QStringLiteral("/echo"))
                              .withJson(QJsonObject {{QStringLiteral("text"), QStringLiteral("grüß dich")}})
                              .withHeader("X-Client", "murmelo");
    // The space and the "&" must be escaped; a bare "&" would end the value after "de " and begin
    // another parameter.
    request.query.addQueryItem(QStringLiteral("language"), QStringLiteral("de & en"));
    const HttpResponse response = send(request);

    ASSERT_EQ(response.error, HttpTransportError::None) << response.errorString.toStdString();
    EXPECT_EQ(response.statusCode, 201);
    EXPECT_TRUE(response.isSuccess());
    // The peer sent "X-Request-Id", so this lookup shows that header names match whatever their
    // case.
    EXPECT_EQ(response.header("x-request-id"), "r-7");
    EXPECT_EQ(response.jsonObject().value(QStringLiteral("text")).toString(), QStringLiteral("grüß dich"));
    EXPECT_TRUE(response.jsonObject().value(QStringLiteral("seen")).toBool());

    ASSERT_EQ(service.requests().size(), 1);
    const FakeRequest arrived = service.requests().first();
    EXPECT_EQ(arrived.method, "POST");
    EXPECT_EQ(arrived.path, QStringLiteral("/api/v1/echo"));
    EXPECT_EQ(arrived.queryValue(QStringLiteral("language")), QStringLiteral("de & en"));
    EXPECT_EQ(arrived.header("Authorization"), "Bearer token-1");
    EXPECT_EQ(arrived.header("Content-Type"), "application/json");
    EXPECT_EQ(arrived.header("X-Client"), "murmelo");
    EXPECT_EQ(arrived.json().object().value(QStringLiteral("text")).toString(), QStringLiteral("grüß dich"));

    // No token, or a request that opts out: no Authorization header at all.
    accessToken.clear();
    send(HttpRequest::make("POST", QStringLiteral("/echo")));
    // A token is available again, so the missing header of the next request can only come from its
    // opt-out.
    accessToken = QStringLiteral("token-2");
    send(HttpRequest::make("POST", QStringLiteral("/echo")).withoutAuthorization());
    ASSERT_EQ(service.requests().size(), 3);
    EXPECT_TRUE(service.requests().at(1).header("Authorization").isEmpty());
    EXPECT_TRUE(service.requests().at(2).header("Authorization").isEmpty());
}

TEST_F(HttpTransportTest, QueryValuesArriveAsMeant)
{
    // The peer decodes like a strict server: a literal "+" would read as a space.
    const QStringList values {QStringLiteral("a+b@x.org"), QStringLiteral("+02:00"), QStringLiteral("50% = half"),
        QStringLiteral("x&y=z"), QStringLiteral("grüß dich")};
    HttpRequest request = HttpRequest::make("GET", QStringLiteral("/echo"));
    for (int i = 0; i < values.size(); ++i)
        request.query.addQueryItem(QStringLiteral("v%1").arg(i), values[i]);
    // The path has no route and the answer is ignored; the peer records the request all the same.
    send(request);

    ASSERT_EQ(service.requests().size(), 1);
    const FakeRequest arrived = service.requests().first();
    for (int i = 0; i < values.size(); ++i)
        EXPECT_EQ(arrived.queryValue(QStringLiteral("v%1").arg(i)), values[i]) << values[i].toStdString();
    // Compares the encoded text itself, since decoded values alone do not show what was escaped:
    // "+" travels as %2B, "@" as %40 and ":" as %3A.
    EXPECT_TRUE(arrived.query.startsWith(QStringLiteral("v0=a%2Bb%40x.org&v1=%2B02%3A00&")))
        << arrived.query.toStdString();
}

TEST_F(HttpTransportTest, RedirectsStayOnTheirOrigin)
{
    FakeService other; // another origin whose certificate is trusted as well
    ASSERT_TRUE(other.start());
    // With this certificate trusted, a redirect that is not followed cannot be put down to a
    // failed TLS handshake.
    ASSERT_EQ(installTrustedCertificatesFromFile(other.caFilePath()), 1);
    // The other origin could answer the redirected request, so its empty request list later means
    // that nothing was sent there.
    other.route("POST", QStringLiteral("/landing"), FakeAnswer::json(200, QJsonObject {}));
    service.route("POST", QStringLiteral("/api/v1/landing"), FakeAnswer::json(200, QJsonObject {}));

    struct Case {
        int status;
        QString location;
        // A redirect that is not followed hands its own 3xx status to the caller; a followed one
        // shows the 200 of the landing page.
        int expectedStatus;
    };
    const Case cases[] = {
        {302, other.baseUrl() + QStringLiteral("/landing"), 302},
        {307, other.baseUrl() + QStringLiteral("/landing"), 307},
        {307, service.baseUrl() + QStringLiteral("/api/v1/landing"), 200}, // same origin: followed
    };
    for (const auto& c : cases) {
        // Routing the same path again replaces the answer of the previous case.
        service.route("POST", QStringLiteral("/api/v1/moved"),
            FakeAnswer::json(c.status, QJsonObject {}).withHeader("Location", c.location.toUtf8()));
        const HttpResponse response
            = send(HttpRequest::make("POST", QStringLiteral("/moved")).withJson(QJsonObject {{"log", "secret"}}));
        EXPECT_EQ(response.statusCode, c.expectedStatus) << c.location.toStdString();
    }
    EXPECT_TRUE(other.requests().isEmpty()); // neither the token nor the body left for the other host
    // Only the third case lands here. Asking for POST also checks that the 307 kept the method.
    const auto landed = service.requests("POST", QStringLiteral("/api/v1/landing"));
    ASSERT_EQ(landed.size(), 1);
    EXPECT_EQ(landed[0].header("Authorization"), "Bearer token-1");
}

TEST_F(HttpTransportTest, ARequestEndsWhenItsTransportIsDestroyed)
{
    service.route("GET", QStringLiteral("/api/v1/slow"), FakeAnswer::json(200, QJsonObject {}).after(60s));
    // A transport of its own, since the fixture's one cannot be destroyed in the middle of a test.
    auto owner = std::make_unique<HttpTransport>(QUrl(service.baseUrl() + QStringLiteral("/api/v1")));
    QSignalSpy arrived(&service, &FakeService::requestReceived);
    auto task = owner->send(HttpRequest::make("GET", QStringLiteral("/slow")));
    ASSERT_TRUE(arrived.wait(10'000));

    // The request has reached the peer and is waiting for its answer. The task must still finish,
    // or waitFor below would never return.
    owner.reset();
    const HttpResponse response = QCoro::waitFor(task);
    EXPECT_EQ(response.error, HttpTransportError::Network);
    EXPECT_FALSE(response.hasAnswer());
    // The timeout timer of the request must not outlive it on the shared clock.
    EXPECT_EQ(clock.pendingCount(), 0);
}

TEST_F(HttpTransportTest, UntrustedCertificateFailsWithTlsError)
{
    FakeService stranger; // its certificate was never added to the trusted set
    ASSERT_TRUE(stranger.start());
    stranger.route("GET", QStringLiteral("/api/v1/health"), FakeAnswer::json(200, QJsonObject {}));
    HttpTransport other(QUrl(stranger.baseUrl() + QStringLiteral("/api/v1")));

    const HttpResponse response = QCoro::waitFor(other.send(HttpRequest::make("GET", QStringLiteral("/health"))));

    EXPECT_EQ(response.error, HttpTransportError::Tls);
    // The handshake fails before any HTTP is exchanged, so there is no status and the peer has
    // recorded no request.
    EXPECT_EQ(response.statusCode, 0);
    EXPECT_FALSE(response.hasAnswer());
    EXPECT_TRUE(stranger.requests().isEmpty());
}

TEST_F(HttpTransportTest, ScriptedSequenceAnswers401ThenRepeats200)
{
    // The answers are given in order and the last one repeats: 401 once, then 200 for each later
    // request.
    service.route("GET", QStringLiteral("/api/v1/auth/me"),
        QList<FakeAnswer> {
            FakeAnswer::json(401, QJsonObject {{QStringLiteral("detail"), QStringLiteral("Token expired")}}),
            FakeAnswer::json(200, QJsonObject {{QStringLiteral("id"), QStringLiteral("u1")}})});

    const HttpResponse first = send(HttpRequest::make("GET", QStringLiteral("/auth/me")));
    // A 401 is a complete answer, not a transport failure: error stays None and hasAnswer is true,
    // while isSuccess is false.
    EXPECT_EQ(first.error, HttpTransportError::None);
    EXPECT_EQ(first.statusCode, 401);
    EXPECT_TRUE(first.hasAnswer());
    EXPECT_FALSE(first.isSuccess());
    EXPECT_EQ(first.jsonObject().value(QStringLiteral("detail")).toString(), QStringLiteral("Token expired"));

    for (int i = 0; i < 2; ++i) {
        const HttpResponse next = send(HttpRequest::make("GET", QStringLiteral("/auth/me")));
        EXPECT_EQ(next.statusCode, 200);
        EXPECT_EQ(next.jsonObject().value(QStringLiteral("id")).toString(), QStringLiteral("u1"));
    }
    // One request plus two from the loop; a higher count would mean that the transport had
    // repeated the 401 by itself.
    EXPECT_EQ(service.requestCount("GET", QStringLiteral("/api/v1/auth/me")), 3);
}

TEST_F(HttpTransportTest, TotalTimeoutAbortsASlowAnswer)
{
    // The peer would answer after a minute of real time; the client gives up
    // after 5 s of clock time.
    service.route("GET", QStringLiteral("/api/v1/slow"), FakeAnswer::json(200, QJsonObject {}).after(60s));

    auto task = sendAndAwaitArrival(HttpRequest::make("GET", QStringLiteral("/slow")).withTimeout(5s));
    // One millisecond short of the limit the request must still be running; the next step brings
    // the clock to exactly 5000 ms.
    clock.advance(4999ms);
    EXPECT_FALSE(task.isReady());
    clock.advance(1ms);
    const HttpResponse response = QCoro::waitFor(task);

    EXPECT_EQ(response.error, HttpTransportError::Timeout);
    EXPECT_EQ(response.statusCode, 0);
    EXPECT_EQ(clock.pendingCount(), 0);
}

TEST_F(HttpTransportTest, CancellationAbortsARunningRequestAndSkipsACancelledOne)
{
    service.route("GET", QStringLiteral("/api/v1/slow"), FakeAnswer::json(200, QJsonObject {}).after(60s));

    CancellationToken token;
    auto task = sendAndAwaitArrival(HttpRequest::make("GET", QStringLiteral("/slow")).withCancellation(token));
    token.cancel();
    const HttpResponse response = QCoro::waitFor(task);
    EXPECT_EQ(response.error, HttpTransportError::Cancelled);
    EXPECT_EQ(clock.pendingCount(), 0); // the timeout timer went with it

    // The token stays cancelled, so this request ends before it is sent and the peer's count below
    // remains 1.
    const HttpResponse skipped = send(HttpRequest::make("GET", QStringLiteral("/slow")).withCancellation(token));
    EXPECT_EQ(skipped.error, HttpTransportError::Cancelled);
    EXPECT_EQ(service.requests().size(), 1);
}

TEST_F(HttpTransportTest, DroppedConnectionIsANetworkError)
{
    service.route("POST", QStringLiteral("/api/v1/telemetry/events"), FakeAnswer::dropped());

    const HttpResponse response = send(HttpRequest::make("POST", QStringLiteral("/telemetry/events"))
                                           .withJson(QJsonObject {{QStringLiteral("events"), QJsonArray {}}}));

    EXPECT_EQ(response.error, HttpTransportError::Network);
    EXPECT_EQ(response.statusCode, 0);
    // Shows that the request reached the peer before the drop. The lower bound leaves room for a
    // repeated attempt.
    EXPECT_GE(service.requestCount("POST", QStringLiteral("/api/v1/telemetry/events")), 1);
}

// A body read from a device arrives whole with its length, is made afresh for
// a second send, and a device that closes before its end (its source could not
// be read) ends the request as a network failure instead of leaving it waiting.
TEST_F(HttpTransportTest, DeviceBodiesArriveWholeAndAnUnreadableOneFailsTheRequest)
{
    service.route("POST", QStringLiteral("/api/v1/upload"), FakeAnswer::json(200, QJsonObject {}));
    QByteArray pcm(300'000, Qt::Uninitialized);
    // The values wrap at 256 (i = 37 gives 259, stored as 3) and run through all 256 bytes before
    // repeating, so most lost or shifted pieces would show in the comparison.
    for (qsizetype i = 0; i < pcm.size(); ++i)
        pcm[i] = char(i * 7);
    int made = 0;
    HttpRequest request = HttpRequest::make("POST", QStringLiteral("/upload"));
    request.contentType = "application/octet-stream";
    // A device can be read through only once, so the request carries a function that makes a new
    // one, together with the total length: 5 bytes of "head:", 300,000 of audio and 5 of ":tail"
    // give 300,010.
    request.bodyDevice = HttpBodyDevice {[&made, pcm]() -> std::unique_ptr<QIODevice> {
                                             ++made;
                                             return std::make_unique<StreamedBodyDevice>(
                                                 "head:", std::make_shared<MemoryPcmSource>(pcm), ":tail", 4096);
                                         },
        5 + pcm.size() + 5};
    for (int round = 1; round <= 2; ++round) {
        const HttpResponse response = send(request);
        ASSERT_EQ(response.statusCode, 200) << response.errorString.toStdString();
        // One device per send: the second round must not reuse the one already read to its end.
        EXPECT_EQ(made, round);
        // value() gives an empty request when the index is missing, so a lost upload fails the
        // comparisons below instead of reading past the list.
        const FakeRequest arrived = service.requests("POST", QStringLiteral("/api/v1/upload")).value(round - 1);
        EXPECT_EQ(arrived.body, "head:" + pcm + ":tail");
        EXPECT_EQ(arrived.header("Content-Length"), QByteArray::number(pcm.size() + 10));
    }

    // The source stops yielding bytes half-way.
    class BrokenSource : public MemoryPcmSource {
    public:
        using MemoryPcmSource::MemoryPcmSource;
        // size() still reports 300,000 bytes, but a read starting at 150,000 or later yields
        // nothing, so the source ends before the length it promised.
        QByteArray readAt(qint64 position, qint64 maxBytes) override
        {
            return position >= size() / 2 ? QByteArray() : MemoryPcmSource::readAt(position, maxBytes);
        }
    };
    // Only the factory is replaced; the announced length stays 300,010, which this body can never
    // reach.
    request.bodyDevice->make = [pcm]() -> std::unique_ptr<QIODevice> {
        return std::make_unique<StreamedBodyDevice>("head:", std::make_shared<BrokenSource>(pcm), ":tail", 4096);
    };
    request.timeout = 0ms; // no deadline: only the failure may end it
    const HttpResponse broken = send(request);
    EXPECT_EQ(broken.error, HttpTransportError::Network);
    EXPECT_EQ(broken.statusCode, 0);

    // A factory that returns no device at all must end in the same error.
    request.bodyDevice->make = [] { return std::unique_ptr<QIODevice>(); };
    EXPECT_EQ(send(request).error, HttpTransportError::Network);
}

TEST_F(HttpTransportTest, OutsideIdsStayOnePathSegmentAndReachPrefixRoutes)
{
    // The handler returns the path as it arrived, still percent-encoded, because a decoded path
    // would hide whether the slashes had been escaped.
    service.routePrefix("GET", QStringLiteral("/api/v1/transcription/diarization/"), [](const FakeRequest& request) {
        return FakeAnswer::json(200, QJsonObject {{QStringLiteral("raw"), request.rawPath}});
    });

    // Unescaped, "/../" would change the path, "?" would start a query and "#" a fragment that is
    // not sent to the server. Dots stay as they are, harmless once the slashes beside them are
    // %2F.
    const QString id = HttpTransport::pathSegment(QStringLiteral("a/../b?x=1#f"));
    const HttpResponse response = send(HttpRequest::make("GET", QStringLiteral("/transcription/diarization/") + id));

    ASSERT_EQ(response.statusCode, 200);
    EXPECT_EQ(response.jsonObject().value(QStringLiteral("raw")).toString(),
        QStringLiteral("/api/v1/transcription/diarization/a%2F..%2Fb%3Fx%3D1%23f"));
    EXPECT_TRUE(service.requests().first().query.isEmpty());

    // An unrouted path answers 404 with a JSON detail.
    const HttpResponse missing = send(HttpRequest::make("GET", QStringLiteral("/nothing/here")));
    EXPECT_EQ(missing.statusCode, 404);
    EXPECT_EQ(missing.jsonObject().value(QStringLiteral("detail")).toString(), QStringLiteral("Not Found"));
}

} // namespace
