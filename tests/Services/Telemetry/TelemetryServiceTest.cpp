/*
 * Checks how telemetry events are written as JSON and how the service queues and uploads them. The
 * first group of tests calls the static encoders and readers directly and compares whole byte
 * strings, so key order and left-out keys count as much as values. The second group runs a
 * TelemetryService against a local fake server: tracking fills a bounded queue and a breadcrumb
 * trail, flushing posts batches, and the server's request log shows what was sent. Clock, token
 * refresh and one environment variable are shared by the whole process, so the fixture sets them
 * up around each test and puts them back.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QFile>

#include <QCoro/QCoroTask>

#include <cmath>
#include <limits>

#include "Async/Clock.h"
#include "Core/JsonWriter.h"
#include "Services/Auth/InMemoryTokenStorage.h"
#include "Services/Network/AccessTokenRefresh.h"
#include "Services/Network/TlsTrust.h"
#include "Services/Telemetry/AnyCodable.h"
#include "Services/Telemetry/TelemetryService.h"
#include "support/FakeService.h"
#include "support/FakeTelemetryPeer.h"

using namespace std::chrono_literals;

namespace {

// The 890 milliseconds are there on purpose: the expected texts end in 05:06:07Z, so the fraction
// is cut off, not rounded up to 08.
const QDateTime kWall = QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 890), Qt::UTC);

// Writes one value through AnyCodable alone, so a wrong form shows up without an event around it.
QByteArray encode(const QVariant& value)
{
    JsonWriter writer;
    AnyCodable(value).write(writer);
    return writer.data();
}

QByteArray encodeEvent(const TelemetryService::Event& event)
{
    JsonWriter writer;
    TelemetryService::writeEvent(writer, event);
    return writer.data();
}

// An absent optional leaves its key out instead of writing null. Empty data differs by type: an
// event still writes "data":{}, while a breadcrumb without data has no such key.
TEST(TelemetryWireFormat, EventAndBreadcrumbKeysInOrderWithOmissions)
{
    TelemetryService::Event bare;
    bare.name = QStringLiteral("hotkey.start");
    bare.ts = kWall;
    bare.level = QStringLiteral("info");
    EXPECT_EQ(encodeEvent(bare), R"({"name":"hotkey.start","ts":"2026-03-04T05:06:07Z","level":"info","data":{}})");

    TelemetryService::Breadcrumb crumb;
    crumb.name = QStringLiteral("a");
    crumb.ts = kWall;
    TelemetryService::Event full = bare;
    full.runId = QStringLiteral("run-1");
    full.sessionId = QStringLiteral("sess-1");
    full.data = {{QStringLiteral("mode"), QStringLiteral("hold")}};
    TelemetryService::Breadcrumb withData = crumb;
    withData.runId = QStringLiteral("run-0");
    withData.data = QVariantMap {{QStringLiteral("n"), 1}};
    // A bare breadcrumb stands next to a filled one to show that keys are left out for each
    // breadcrumb separately, not for the list as a whole.
    full.breadcrumbs = std::vector<TelemetryService::Breadcrumb> {crumb, withData};
    EXPECT_EQ(encodeEvent(full),
        R"({"name":"hotkey.start","ts":"2026-03-04T05:06:07Z","level":"info","run_id":"run-1","session_id":"sess-1",)"
        R"("data":{"mode":"hold"},"breadcrumbs":[{"name":"a","ts":"2026-03-04T05:06:07Z"},)"
        R"({"name":"a","ts":"2026-03-04T05:06:07Z","run_id":"run-0","data":{"n":1}}]})");

    TelemetryService::Batch batch;
    // The two empty optionals must leave no key between or after the others in the client object.
    batch.client = {QStringLiteral("macos"), QStringLiteral("unknown"), std::nullopt, QStringLiteral("Debian 12"), std::nullopt};
    batch.events = {bare};
    EXPECT_EQ(TelemetryService::encodeBatch(batch),
        R"({"client":{"platform":"macos","app_version":"unknown","os_version":"Debian 12"},"events":[)"
        R"({"name":"hotkey.start","ts":"2026-03-04T05:06:07Z","level":"info","data":{}}]})");
}

TEST(TelemetryWireFormat, AnyValuesAreWrittenByKind)
{
    // Some values are picked to expose a detour through another type. 9007199254740993 is 2^53 +
    // 1, which a double cannot hold, so going through one would give ...992. The float 0.1f is
    // widened to a double first and therefore shows the digits 0.10000000149011612, unlike the
    // double 0.1.
    const struct {
        QVariant value;
        QByteArray json;
    } cases[] = {
        {QStringLiteral("tab\t\"q\" ü"), R"("tab\t\"q\" ü")"},
        {QVariant::fromValue<qint64>(9'007'199'254'740'993LL), "9007199254740993"},
        {42, "42"},
        {3.5, "3.5"},
        {3.0, "3"},
        {0.1, "0.1"},
        {QVariant::fromValue<float>(0.1f), "0.10000000149011612"},
        {true, "true"},
        {kWall, R"("2026-03-04T05:06:07Z")"},
        {QVariantList {1, QVariantMap {{QStringLiteral("k"), QVariantList {false}}}}, R"([1,{"k":[false]}])"},
        // Kinds that are not written as themselves.
        {QVariant::fromValue<quint32>(7), "null"},
        {QVariant::fromValue<short>(7), "null"},
        {QByteArray("raw"), "null"},
        {QVariant(), "null"},
        // Not finite: written as null so that the batch can still be sent.
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(encode(c.value), c.json) << c.value.typeName();

    // A key whose value is not writable stays.
    JsonWriter writer;
    AnyCodable::writeMap(writer, {{QStringLiteral("bad"), QVariant::fromValue<quint16>(1)}});
    EXPECT_EQ(writer.data(), R"({"bad":null})");
}

TEST(TelemetryWireFormat, AnyValuesAreReadBack)
{
    // QJsonDocument parses an array or an object at the top level, so a bare value is wrapped and
    // taken out again: 3 is parsed as [3].
    const auto read = [](const char* json) {
        return AnyCodable::read(QJsonDocument::fromJson(QByteArray("[") + json + "]").array().at(0)).value();
    };
    // The type id is checked separately because toLongLong() would also turn a double 3.0 into 3
    // and hide a lost integer type.
    EXPECT_EQ(read("3").typeId(), QMetaType::LongLong);
    EXPECT_EQ(read("3").toLongLong(), 3);
    EXPECT_EQ(read("3.5").typeId(), QMetaType::Double);
    EXPECT_EQ(read("true"), QVariant(true));
    EXPECT_EQ(read("\"x\""), QVariant(QStringLiteral("x")));
    // An invalid variant is what null reads back as, the counterpart of an invalid variant being
    // written as null.
    EXPECT_FALSE(read("null").isValid());
    const QVariantMap map = read(R"({"a":[1,"b"]})").toMap();
    EXPECT_EQ(map.value(QStringLiteral("a")).toList(), (QVariantList {QVariant::fromValue<qint64>(1), QStringLiteral("b")}));

    EXPECT_EQ(TelemetryService::readIngestResponse(R"({"accepted":3})")->accepted, 3);
    // A number inside a string is not converted. Wrong types and unparsable bytes both give an
    // empty result rather than an exception.
    EXPECT_FALSE(TelemetryService::readIngestResponse(R"({"accepted":"3"})"));
    EXPECT_FALSE(TelemetryService::readIngestResponse("not json"));
}

TEST(TelemetryWireFormat, ClientInfoAndHardwareModel)
{
    QTemporaryDir dir;
    // Returns the path once the bytes are on disk: the local QFile closes, and so flushes, as the
    // lambda returns, before the path is read.
    const auto write = [&](const QString& name, const QByteArray& bytes) {
        QFile file(dir.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return file.fileName();
    };
    // Just the line end is removed; the space before it belongs to the value and stays.
    EXPECT_EQ(TelemetryService::readHardwareModel(write("m", "ThinkPad X1 \n")), QStringLiteral("ThinkPad X1 "));
    EXPECT_EQ(TelemetryService::readHardwareModel(write("e", "")), std::nullopt);
    EXPECT_EQ(TelemetryService::readHardwareModel(dir.filePath("missing")), std::nullopt);

    // The version depends on the build that runs the test, so it is merely required to be
    // non-empty.
    const TelemetryService::ClientInfo info = TelemetryService::buildClientInfo();
    EXPECT_EQ(info.platform, QStringLiteral("macos"));
    EXPECT_FALSE(info.appVersion.isEmpty());
    EXPECT_FALSE(info.build); // no separate build number: the key is left out
}

// --- queue and upload --------------------------------------------------------------

class TelemetryServiceTest : public ::testing::Test {
protected:
    // The server starts first because its base URL and certificate file are needed further down.
    // The certificate has to be installed before a test's first flush connects.
    void SetUp() override
    {
        ASSERT_TRUE(service.start()) << service.errorString().toStdString();
        FakeTelemetryPeer::install(service);
        ASSERT_EQ(installTrustedCertificatesFromFile(service.caFilePath()), 1);
        // The clock is installed as a pointer to a fixture member, so it must not stay installed
        // after the test.
        Clock::setShared(&clock);
        clock.setWallNow(kWall);
        tokens->setAccessToken(QStringLiteral("token-1"));
        telemetry = std::make_unique<TelemetryService>(
            tokens, TelemetryService::Config {service.baseUrl() + QStringLiteral("/api/v1")});
        // Counts the refreshes and replaces the token when refreshedToken is set; otherwise the
        // old token stays in place. The lambda captures the fixture and has to be cleared before
        // that goes away.
        AccessTokenRefresh::setShared([this]() -> QCoro::Task<void> {
            ++refreshCount;
            if (refreshedToken)
                tokens->setAccessToken(*refreshedToken);
            // Without this statement the lambda would be no coroutine and would have no Task to
            // return.
            co_return;
        });
    }

    // Undoes the process-wide settings. The service is destroyed while the test clock is still
    // installed, and the variable is unset here because the test that sets it does not do so; left
    // set, it would stop tracking in later tests.
    void TearDown() override
    {
        AccessTokenRefresh::setShared({});
        telemetry.reset();
        Clock::setShared(nullptr);
        qunsetenv("USE_MOCK_SERVICES");
    }

    // Names the events e.first to e.(first + count - 1), so that the name at either end of a queue
    // tells what was dropped: trackMany(50, 101) gives e.101 to e.150.
    void trackMany(int count, int first = 0)
    {
        for (int i = first; i < first + count; ++i)
            telemetry->track(QStringLiteral("e.%1").arg(i), QStringLiteral("info"), std::nullopt, std::nullopt,
                {{QStringLiteral("i"), i}});
    }

    // The number of events in each upload since the log was last cleared, in order of arrival.
    // Uploads the server refused are counted too, which is how retries become visible.
    QList<int> batchSizes() const
    {
        QList<int> sizes;
        for (const FakeRequest& request : service.requests("POST", FakeTelemetryPeer::eventsPath))
            sizes.append(int(request.json().object().value(QStringLiteral("events")).toArray().size()));
        return sizes;
    }

    // The index counts from 0 since the log was last cleared and must be below the number of
    // uploads.
    QString firstEventName(int request) const
    {
        const FakeRequest r = service.requests("POST", FakeTelemetryPeer::eventsPath).at(request);
        return r.json().object().value(QStringLiteral("events")).toArray().at(0).toObject().value(QStringLiteral("name")).toString();
    }

    FakeService service;
    TestClock clock;
    std::shared_ptr<InMemoryTokenStorage> tokens = std::make_shared<InMemoryTokenStorage>();
    std::unique_ptr<TelemetryService> telemetry;
    int refreshCount = 0;
    // Empty means that a refresh finishes without changing the token.
    std::optional<QString> refreshedToken;
};

TEST_F(TelemetryServiceTest, QueueAndTrailKeepTheNewest)
{
    // One more than the queue holds: e.0 falls out and e.1 is the oldest of the 100 left.
    trackMany(101);
    ASSERT_EQ(telemetry->pending().size(), 100u);
    EXPECT_EQ(telemetry->pending().front().name, QStringLiteral("e.1"));
    // Now 151 events have been tracked. The trail keeps 150, e.1 to e.150, so its limit is
    // separate from the queue's 100.
    trackMany(50, 101);
    ASSERT_EQ(telemetry->breadcrumbs().size(), 150u);
    EXPECT_EQ(telemetry->breadcrumbs().front().name, QStringLiteral("e.1"));
    EXPECT_EQ(telemetry->breadcrumbs().back().name, QStringLiteral("e.150"));

    // Empty data leaves a breadcrumb without data; the event still has {}.
    telemetry->track(QStringLiteral("bare"), QStringLiteral("debug"));
    EXPECT_FALSE(telemetry->breadcrumbs().back().data);
    EXPECT_TRUE(telemetry->pending().back().data.isEmpty());
    // The queued time still has its milliseconds; they are lost when the event is written.
    EXPECT_EQ(telemetry->pending().back().ts, kWall);
}

TEST_F(TelemetryServiceTest, EventAsksForTheNewest25BreadcrumbsNotItsOwn)
{
    // The trail holds e.0 to e.29, so the newest 25 are e.5 to e.29. The event's own breadcrumb
    // joins the trail after that copy is made, which gives 31 in the trail but not itself in its
    // own list.
    trackMany(30);
    telemetry->track(QStringLiteral("recording.end"), QStringLiteral("error"), QStringLiteral("run"),
        QStringLiteral("sess"), {}, true);
    const TelemetryService::Event& event = telemetry->pending().back();
    ASSERT_TRUE(event.breadcrumbs);
    ASSERT_EQ(event.breadcrumbs->size(), 25u);
    EXPECT_EQ(event.breadcrumbs->front().name, QStringLiteral("e.5"));
    EXPECT_EQ(event.breadcrumbs->back().name, QStringLiteral("e.29"));
    EXPECT_EQ(telemetry->breadcrumbs().size(), 31u);
    EXPECT_EQ(telemetry->breadcrumbs().back().name, QStringLiteral("recording.end"));
}

TEST_F(TelemetryServiceTest, TestModeTracksNothing)
{
    // SetUp has already built the service, so the variable must take effect at the time of
    // tracking, not just at construction.
    qputenv("USE_MOCK_SERVICES", "true");
    trackMany(3);
    EXPECT_TRUE(telemetry->pending().empty());
    EXPECT_TRUE(telemetry->breadcrumbs().empty());
}

TEST_F(TelemetryServiceTest, FlushSendsBoundedBatchesOfTwentyFive)
{
    // A plain flush stops after three batches, so 100 events leave 100 - 75 = 25 behind. The flush
    // after a transcription sends a fourth batch and empties a full queue.
    const struct {
        int queued;
        bool afterTranscription;
        QList<int> sizes;
        size_t left;
    } cases[] = {
        {0, true, {}, 0},
        {60, false, {25, 25, 10}, 0},
        {100, false, {25, 25, 25}, 25},
        {100, true, {25, 25, 25, 25}, 0},
    };
    for (const auto& c : cases) {
        service.clearLog();
        // A new service for each row, as events left by the row before would change the batch
        // sizes.
        telemetry = std::make_unique<TelemetryService>(
            tokens, TelemetryService::Config {service.baseUrl() + QStringLiteral("/api/v1")});
        trackMany(c.queued);
        QCoro::waitFor(c.afterTranscription ? telemetry->flushAfterTranscription() : telemetry->flush());
        EXPECT_EQ(batchSizes(), c.sizes) << c.queued;
        EXPECT_EQ(telemetry->pending().size(), c.left) << c.queued;
        EXPECT_FALSE(telemetry->isFlushing());
    }

    // Order, headers and body of a request.
    ASSERT_EQ(service.requests().size(), 4);
    const FakeRequest request = service.requests().first();
    EXPECT_EQ(request.header("Authorization"), "Bearer token-1");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_TRUE(request.body.startsWith(R"({"client":{"platform":"macos","app_version":)")) << request.body.constData();
    // The log now holds the last row's four uploads. Batches go oldest first, so the fourth begins
    // at event 3 * 25 = 75.
    EXPECT_EQ(firstEventName(0), QStringLiteral("e.0"));
    EXPECT_EQ(firstEventName(3), QStringLiteral("e.75"));
}

TEST_F(TelemetryServiceTest, NoTokenOrFailedAnswerKeepsEvents)
{
    trackMany(30);
    tokens->setAccessToken(std::nullopt);
    QCoro::waitFor(telemetry->flush());
    EXPECT_TRUE(service.requests().isEmpty());

    tokens->setAccessToken(QStringLiteral("token-1"));
    // One answer per request, in order. A flush stops at its first failed answer, so the 500 and
    // the 403 each use up a whole flush and remove nothing from the queue.
    service.route("POST", FakeTelemetryPeer::eventsPath,
        QList<FakeAnswer> {FakeAnswer::json(500, QJsonObject {}), FakeAnswer::json(403, QJsonObject {}),
            FakeAnswer::json(200, QJsonObject {})});
    QCoro::waitFor(telemetry->flush());
    QCoro::waitFor(telemetry->flush());
    EXPECT_EQ(telemetry->pending().size(), 30u);
    // The next successful flush sends the same first batch; an answer body
    // that is not an ingest response changes nothing.
    QCoro::waitFor(telemetry->flush());
    EXPECT_EQ(batchSizes(), (QList<int> {25, 25, 25, 5}));
    EXPECT_EQ(firstEventName(2), QStringLiteral("e.0"));
    EXPECT_TRUE(telemetry->pending().empty());
}

TEST_F(TelemetryServiceTest, OneTokenRefreshPerFlush)
{
    service.route("POST", FakeTelemetryPeer::eventsPath, [](const FakeRequest& request) {
        if (request.header("Authorization") != "Bearer token-2")
            return FakeAnswer::json(401, QJsonObject {});
        // The answer claims 25 even for the last batch of 5, and the queue still has to end empty
        // without trouble.
        return FakeAnswer::json(200, QJsonObject {{QStringLiteral("accepted"), 25}});
    });
    refreshedToken = QStringLiteral("token-2");
    trackMany(30);
    QCoro::waitFor(telemetry->flush());
    // 401, refresh, the same first 25 again with the new token, then the rest.
    ASSERT_EQ(batchSizes(), (QList<int> {25, 25, 5}));
    EXPECT_EQ(firstEventName(0), QStringLiteral("e.0"));
    EXPECT_EQ(firstEventName(1), QStringLiteral("e.0"));
    EXPECT_EQ(service.requests().at(1).header("Authorization"), "Bearer token-2");
    EXPECT_EQ(refreshCount, 1);
    EXPECT_TRUE(telemetry->pending().empty());

    // The refresh gives a token the service refuses too: one refresh, then the
    // second 401 ends the flush.
    service.clearLog();
    refreshCount = 0;
    refreshedToken = QStringLiteral("token-3");
    tokens->setAccessToken(QStringLiteral("token-1"));
    trackMany(5);
    QCoro::waitFor(telemetry->flush());
    EXPECT_EQ(batchSizes(), (QList<int> {5, 5}));
    EXPECT_EQ(refreshCount, 1);
    // Refused twice, the events stay queued; the next step uploads these same 5.
    EXPECT_EQ(telemetry->pending().size(), 5u);

    // A refresh that leaves no token ends the flush without another request.
    service.clearLog();
    refreshCount = 0;
    refreshedToken.reset();
    // Replaces the fixture's refresh with one that clears the token and then fails. The co_return
    // is never reached, but it makes the lambda a coroutine, so the exception travels in the task
    // to whoever awaits it instead of leaving the call itself.
    AccessTokenRefresh::setShared([this]() -> QCoro::Task<void> {
        ++refreshCount;
        tokens->setAccessToken(std::nullopt);
        throw std::runtime_error("refresh refused");
        co_return;
    });
    tokens->setAccessToken(QStringLiteral("token-1"));
    QCoro::waitFor(telemetry->flush());
    EXPECT_EQ(batchSizes(), (QList<int> {5}));
    EXPECT_EQ(refreshCount, 1);
    // The flag must be cleared on this path too, since a flush returns at once while another is
    // marked as running.
    EXPECT_FALSE(telemetry->isFlushing());
}

TEST_F(TelemetryServiceTest, SecondFlushReturnsAtOnceAndEventsTrackedInFlightStay)
{
    // Fills the queue to its limit, so that every event tracked during the upload pushes an old
    // one out.
    trackMany(100);
    auto first = telemetry->flush();
    // The first batch is on its way now.
    auto second = telemetry->flush();
    EXPECT_TRUE(second.isReady());
    // Tracked while the batch travels: 30 more push the 25 travelling events
    // and 5 unsent ones out of the queue.
    trackMany(30, 100);
    // The queue now holds e.30 to e.129, and the batch in flight was e.0 to e.24. Dropping 25 from
    // the front by count when its answer arrives would lose e.30 to e.54 unsent.
    QCoro::waitFor(first);

    // The first answer removed none of the unsent events; the two batches
    // after it sent e.30 onwards.
    const QList<int> sizes = batchSizes();
    ASSERT_EQ(sizes, (QList<int> {25, 25, 25}));
    EXPECT_EQ(firstEventName(1), QStringLiteral("e.30"));
    EXPECT_EQ(firstEventName(2), QStringLiteral("e.55"));
    // Three batches is the limit of this flush: after e.30 to e.54 and e.55 to e.79, the events
    // e.80 to e.129 remain, which makes 50.
    ASSERT_EQ(telemetry->pending().size(), 50u);
    EXPECT_EQ(telemetry->pending().front().name, QStringLiteral("e.80"));
}

TEST_F(TelemetryServiceTest, NonFiniteNumberDoesNotBlockTheQueue)
{
    // JSON has no form for NaN. An event that could not be encoded would stay at the head of the
    // queue and hold up those behind it.
    telemetry->track(QStringLiteral("bad"), QStringLiteral("info"), std::nullopt, std::nullopt,
        {{QStringLiteral("ratio"), std::nan("")}});
    QCoro::waitFor(telemetry->flush());
    ASSERT_EQ(batchSizes(), (QList<int> {1}));
    const QJsonObject event =
        service.requests().first().json().object().value(QStringLiteral("events")).toArray().at(0).toObject();
    // A missing key would read as undefined, for which isNull() is false, so this also proves that
    // the key was sent.
    EXPECT_TRUE(event.value(QStringLiteral("data")).toObject().value(QStringLiteral("ratio")).isNull());
    EXPECT_TRUE(telemetry->pending().empty());
}

} // namespace
