/*
 * Tests the client for command presets against a scripted HTTP peer, from reading JSON and wording
 * errors up to caching and use at a recording start. Calls go through commands to the peer, which
 * answers from its own preset list unless a test routes a path to another answer; the requests
 * received are then checked in service. Successful preset operations update the cached list, while
 * failures must leave it alone. Token, refresh and clock come from the shared fixture, so a test
 * can expire a token or pass a timeout without real waiting.
 */
#include "Services/ClientTestFixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include "Core/NotificationCenter.h"
#include "Core/NotificationNames.h"
#include "Features/Recording/RecordingSideEffects.h"
#include "Services/Commands/CommandsService.h"
#include "Services/Network/JsonFieldReader.h"
#include "support/FakeCommandsPeer.h"

using namespace std::chrono_literals;
using Kind = CommandsServiceError::Kind;

namespace {

TEST(CommandPresetReading, SnakeCaseConversion)
{
    // Outer underscores are kept and inner ones split words: "_sort_order_" becomes "_", "sort",
    // "Order", "_". Empty words vanish, as in "a__b", and a key without inner underscores stays as
    // it is, which keeps "triggerPhrase" from being lowered.
    const struct {
        const char* key;
        const char* field;
    } cases[] = {
        {"trigger_phrase", "triggerPhrase"},
        {"triggerPhrase", "triggerPhrase"},
        {"is_active", "isActive"},
        {"IS_ACTIVE", "isActive"},
        {"_sort_order_", "_sortOrder_"},
        {"a__b", "aB"},
        {"id", "id"},
        {"__", "__"},
        {"_private", "_private"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(convertFromSnakeCase(QString::fromLatin1(c.key)), QString::fromLatin1(c.field)) << c.key;
}

TEST(CommandPresetReading, AllKeysRequiredAndTyped)
{
    const QJsonObject good = FakeCommandsPeer::preset(QStringLiteral("p1"), QStringLiteral("make it formal"));
    const CommandPreset preset = CommandPreset::read(good);
    EXPECT_EQ(preset.triggerPhrase, QStringLiteral("make it formal"));
    EXPECT_TRUE(preset.isActive);

    // Lower camel case reads the same.
    QJsonObject camel;
    for (auto it = good.begin(); it != good.end(); ++it)
        camel.insert(convertFromSnakeCase(it.key()), it.value());
    EXPECT_EQ(CommandPreset::read(camel), preset);

    // Each fault changes one key of a good preset. Values are not converted: a number is no id,
    // text is no flag, and a sort order must be whole and fit the integer type, which 1.5 and 1e30
    // do not.
    const struct {
        const char* key;
        QJsonValue value; // Undefined: the key is removed
    } faults[] = {
        {"sort_order", QJsonValue::Undefined},
        {"id", 7},
        {"is_active", QJsonValue::Null},
        {"sort_order", 1.5},
        {"sort_order", 1e30},
        {"is_system", QStringLiteral("false")},
    };
    for (const auto& f : faults) {
        QJsonObject broken = good;
        if (f.value.isUndefined())
            broken.remove(QString::fromLatin1(f.key));
        else
            broken.insert(QString::fromLatin1(f.key), f.value);
        EXPECT_THROW(CommandPreset::read(broken), JsonReadError) << f.key;
    }

    // The largest 64-bit value plus 5 would overflow, which is undefined for signed integers; the
    // total stops at the maximum instead.
    EXPECT_EQ((CommandTestResult {QStringLiteral("x"), QStringLiteral("m"), std::numeric_limits<qint64>::max(), 5})
                  .totalTokens(),
        std::numeric_limits<qint64>::max());
}

TEST(CommandsServiceErrorText, Descriptions)
{
    EXPECT_EQ(CommandsServiceError::serverError(404, QStringLiteral("gone")).errorDescription(),
        QStringLiteral("Server error (404): gone"));
    // An empty and an absent message give the same text, without a colon that leads nowhere.
    EXPECT_EQ(
        CommandsServiceError::serverError(500, QString()).errorDescription(), QStringLiteral("Server error (500)."));
    EXPECT_EQ(
        CommandsServiceError::serverError(500, std::nullopt).errorDescription(), QStringLiteral("Server error (500)."));
    EXPECT_EQ(CommandsServiceError::decodingFailed(QStringLiteral("No value.")).errorDescription(),
        QStringLiteral("Failed to decode response. No value."));
    EXPECT_EQ(CommandsServiceError::notAuthenticated().errorDescription(),
        QStringLiteral("Not authenticated. Please sign in."));
    EXPECT_EQ(CommandsServiceError::invalidURL().errorDescription(), QStringLiteral("Invalid URL."));
}

// Adds a preset peer and a client to the base fixture. Both are members of the derived class, so
// they are destroyed before the service and the clock they work with.
class CommandsServiceTest : public ClientTestFixture {
protected:
    void SetUp() override
    {
        // The base comes first: it starts the service that the peer attaches to and whose address
        // apiBase() gives.
        ClientTestFixture::SetUp();
        peer = std::make_unique<FakeCommandsPeer>(service);
        // p1 is active and p2 is not, which the toggle and recording tests build on.
        peer->presets = {FakeCommandsPeer::preset(QStringLiteral("p1"), QStringLiteral("make it formal")),
            FakeCommandsPeer::preset(QStringLiteral("p2"), QStringLiteral("summarize"), false)};
        commands = std::make_unique<CommandsService>(tokens, CommandsService::Config {apiBase()});
    }

    void TearDown() override
    {
        // The shared pointer goes before its object, and the client before the refresh and clock
        // that the base takes down.
        CommandsService::setShared(nullptr);
        commands.reset();
        ClientTestFixture::TearDown();
    }

    QStringList cachedIds() const
    {
        QStringList ids;
        for (const CommandPreset& preset : commands->cachedPresets())
            ids.append(preset.id);
        return ids;
    }

    std::unique_ptr<FakeCommandsPeer> peer;
    std::unique_ptr<CommandsService> commands;
};

// Runs the operations in a row against one cache. The list is fetched just once, at the start, so
// each later change in the cache must come from the operation itself.
TEST_F(CommandsServiceTest, OperationsSendTheirRequestsAndKeepTheCacheCurrent)
{
    const QList<CommandPreset> listed = QCoro::waitFor(commands->fetchPresets());
    ASSERT_EQ(listed.size(), 2);
    EXPECT_EQ(cachedIds(), (QStringList {QStringLiteral("p1"), QStringLiteral("p2")}));

    const CommandPreset created = QCoro::waitFor(commands->createPreset(
        QStringLiteral("Mail"), QStringLiteral("as email"), QString(), QStringLiteral("default")));
    const FakeRequest post = service.requests("POST", FakeCommandsPeer::presetsPath).first();
    EXPECT_EQ(post.header("Authorization"), "Bearer token-1");
    EXPECT_EQ(post.header("Content-Type"), "application/json");
    // An empty prompt is still sent as a key with empty text; the created preset then counts as
    // free-form.
    EXPECT_EQ(post.json().object(),
        (QJsonObject {{QStringLiteral("name"), QStringLiteral("Mail")},
            {QStringLiteral("trigger_phrase"), QStringLiteral("as email")}, {QStringLiteral("prompt"), QString()},
            {QStringLiteral("model_preference"), QStringLiteral("default")}}));
    EXPECT_TRUE(created.isFreeForm());
    EXPECT_EQ(cachedIds(), (QStringList {QStringLiteral("p1"), QStringLiteral("p2"), created.id}));

    // The toggled preset replaces its old entry in place, so p1 stays first.
    const CommandPreset toggled = QCoro::waitFor(commands->togglePreset(QStringLiteral("p1")));
    EXPECT_FALSE(toggled.isActive);
    EXPECT_FALSE(commands->cachedPresets().first().isActive);
    EXPECT_TRUE(service.requests("PATCH", FakeCommandsPeer::presetsPath + QStringLiteral("/p1/toggle"))
                    .first()
                    .header("Content-Type")
                    .isEmpty());

    QCoro::waitFor(commands->updatePreset(QStringLiteral("p2"), QStringLiteral("Sum"), QStringLiteral("sum it up"),
        QStringLiteral("Summarize"), QStringLiteral("premium")));
    EXPECT_EQ(commands->cachedPresets().at(1).triggerPhrase, QStringLiteral("sum it up"));

    QCoro::waitFor(commands->deletePreset(QStringLiteral("p2"))); // 204 without a body
    EXPECT_EQ(cachedIds(), (QStringList {QStringLiteral("p1"), created.id}));

    const CommandTestResult result = QCoro::waitFor(
        commands->testCommand(QStringLiteral("hello"), QStringLiteral("Shout"), QStringLiteral("default")));
    EXPECT_EQ(result.processedText, QStringLiteral("HELLO"));
    EXPECT_EQ(result.totalTokens(), 10);
    EXPECT_EQ(QCoro::waitFor(commands->processText(QStringLiteral("a"), QStringLiteral("p"), QStringLiteral("premium")))
                  .modelUsed,
        QStringLiteral("premium"));
}

TEST_F(CommandsServiceTest, FailingAnswersAndTheirErrors)
{
    // Bytes 0xff and 0xfe occur nowhere in UTF-8, so this body cannot become a message.
    const QByteArray invalidUtf8("\xff\xfe oops", 7);
    QJsonObject noSortOrder = FakeCommandsPeer::preset(QStringLiteral("p9"), QStringLiteral("x"));
    noSortOrder.remove(QStringLiteral("sort_order"));
    QJsonObject numericId = FakeCommandsPeer::preset(QStringLiteral("p9"), QStringLiteral("x"));
    numericId.insert(QStringLiteral("id"), 9);
    // detail is a list here, not text, so the whole body is expected as the message.
    const QByteArray detailArray = R"({"detail":[{"msg":"bad"}]})";

    // Three kinds of failure: a status outside 2xx, a 2xx answer that does not read as a preset
    // list, and a lost connection. status and message count just for the first kind. An empty body
    // gives an empty message, whereas undecodable bytes give none.
    const struct {
        const char* name;
        FakeAnswer answer;
        Kind kind;
        int status;
        std::optional<QString> message;
    } cases[] = {
        {"detail text",
            FakeAnswer::json(404, QJsonObject {{QStringLiteral("detail"), QStringLiteral("Preset not found")}}),
            Kind::serverError, 404, QStringLiteral("Preset not found")},
        {"detail array", FakeAnswer::text(422, detailArray, "application/json"), Kind::serverError, 422,
            QString::fromUtf8(detailArray)},
        {"object of texts without detail",
            FakeAnswer::json(400, QJsonObject {{QStringLiteral("error"), QStringLiteral("x")}}), Kind::serverError, 400,
            QStringLiteral(R"({"error":"x"})")},
        {"empty", FakeAnswer::text(500, {}), Kind::serverError, 500, QString()},
        {"invalid UTF-8", FakeAnswer::text(500, invalidUtf8), Kind::serverError, 500, std::nullopt},
        {"2xx empty", FakeAnswer::text(200, {}), Kind::decodingFailed, 0, std::nullopt},
        {"missing key", FakeAnswer::json(200, QJsonDocument(QJsonArray {noSortOrder})), Kind::decodingFailed, 0,
            std::nullopt},
        {"numeric id", FakeAnswer::json(200, QJsonDocument(QJsonArray {numericId})), Kind::decodingFailed, 0,
            std::nullopt},
        {"object, not a list", FakeAnswer::json(200, noSortOrder), Kind::decodingFailed, 0, std::nullopt},
        {"dropped", FakeAnswer::dropped(), Kind::transportFailed, 0, std::nullopt},
    };
    // Fills the cache first, so that the loop can show that no failure touches it.
    QCoro::waitFor(commands->fetchPresets());
    for (const auto& c : cases) {
        service.route("GET", FakeCommandsPeer::presetsPath, c.answer);
        const auto error = errorOf<CommandsServiceError>(commands->fetchPresets());
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->kind(), c.kind) << c.name;
        if (c.kind == Kind::serverError) {
            EXPECT_EQ(error->statusCode(), c.status) << c.name;
            EXPECT_EQ(error->message(), c.message) << c.name;
        }
        if (c.kind == Kind::decodingFailed) {
            EXPECT_TRUE(error->errorDescription().startsWith(QStringLiteral("Failed to decode response. "))) << c.name;
        }
        // A failed fetch keeps the last good list.
        EXPECT_EQ(cachedIds(), (QStringList {QStringLiteral("p1"), QStringLiteral("p2")})) << c.name;
    }
    const QString log = newLogLines();
    // The log gives the length and not the text: "Preset not found" has 16 characters.
    EXPECT_TRUE(log.contains(QStringLiteral("[Commands] HTTP 500: no body")));
    EXPECT_TRUE(log.contains(QStringLiteral("[Commands] HTTP 404: message of 16 characters")));
    EXPECT_TRUE(log.contains(QStringLiteral("[Commands] Decode error: ")));
    EXPECT_EQ(refreshCount, 0);

    // A successful empty list empties the cache.
    peer->presets.clear();
    // The last case left the list path dropping connections; a new peer puts working answers back.
    FakeCommandsPeer replacement(service);
    QCoro::waitFor(commands->fetchPresets());
    EXPECT_TRUE(commands->cachedPresets().isEmpty());
}

// Covers four ways a 401 can go on: accepted after the refresh, refused again, refresh failing,
// and refresh leaving no token. refreshCount comes from the scripted refresh of the fixture.
TEST_F(CommandsServiceTest, OneRefreshAfterA401)
{
    // 401, refresh, the same request again with the new token.
    service.route("POST", FakeCommandsPeer::presetsPath, [this](const FakeRequest& request) {
        // The first request carries token-1 and gets the 401; the refresh stores token-2, which
        // the repeat then carries.
        if (request.header("Authorization") != "Bearer token-2")
            return FakeAnswer::json(401, QJsonObject {{QStringLiteral("detail"), QStringLiteral("expired")}});
        return FakeAnswer::json(201, FakeCommandsPeer::preset(QStringLiteral("p3"), QStringLiteral("shorter")));
    });
    const CommandPreset created = QCoro::waitFor(commands->createPreset(
        QStringLiteral("S"), QStringLiteral("shorter"), QStringLiteral("Shorten"), QStringLiteral("default")));
    EXPECT_EQ(created.id, QStringLiteral("p3"));
    const QList<FakeRequest> sent = service.requests("POST", FakeCommandsPeer::presetsPath);
    ASSERT_EQ(sent.size(), 2);
    // The repeat must send the full body again, not an empty one.
    EXPECT_EQ(sent.at(1).body, sent.at(0).body);
    EXPECT_EQ(sent.at(1).header("Content-Type"), "application/json");
    EXPECT_EQ(refreshCount, 1);
    EXPECT_TRUE(newLogLines().contains(QStringLiteral("Access token expired, attempting refresh")));

    // A second 401 is an ordinary failure.
    service.clearLog();
    refreshCount = 0;
    service.route("GET", FakeCommandsPeer::presetsPath, FakeAnswer::json(401, QJsonObject {}));
    auto twice = errorOf<CommandsServiceError>(commands->fetchPresets());
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->kind(), Kind::serverError);
    EXPECT_EQ(twice->statusCode(), 401);
    EXPECT_EQ(refreshCount, 1);
    EXPECT_EQ(service.requests().size(), 2);

    // A failing refresh ends the call with its own error; nothing is resent.
    service.clearLog();
    refreshFailure = AuthError::tokenExchangeFailed(QStringLiteral("Status 400"));
    // The refresh error arrives as AuthError, not wrapped in CommandsServiceError.
    auto refused = errorOf<AuthError>(commands->fetchPresets());
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, AuthError::tokenExchangeFailed(QStringLiteral("Status 400")));
    EXPECT_EQ(service.requests().size(), 1);

    // A refresh that leaves no token: notAuthenticated.
    service.clearLog();
    refreshFailure.reset();
    // The refresh now succeeds but stores an absent token, so the repeat has nothing to send with.
    refreshedToken.reset();
    auto signedOut = errorOf<CommandsServiceError>(commands->fetchPresets());
    ASSERT_TRUE(signedOut);
    EXPECT_EQ(signedOut->kind(), Kind::notAuthenticated);
    EXPECT_EQ(service.requests().size(), 1);
}

// Fixes the order of the checks: first the token, then the address, and both before anything is
// sent.
TEST_F(CommandsServiceTest, NoTokenAndBadIdsSendNothing)
{
    // Without a token even an unusable base URL gives notAuthenticated.
    CommandsService unusable(tokens, CommandsService::Config {QStringLiteral("not a url")});
    tokens->setAccessToken(std::nullopt);
    EXPECT_EQ(errorOf<CommandsServiceError>(unusable.fetchPresets())->kind(), Kind::notAuthenticated);
    // The id ".." is unusable as well, but the missing token is reported first.
    EXPECT_EQ(
        errorOf<CommandsServiceError>(commands->deletePreset(QStringLiteral("..")))->kind(), Kind::notAuthenticated);
    tokens->setAccessToken(QStringLiteral("token-1"));
    EXPECT_EQ(errorOf<CommandsServiceError>(unusable.fetchPresets())->kind(), Kind::invalidURL);

    // An empty id would leave an empty segment, and "." and ".." are path steps that would lead to
    // another address, so percent-encoding cannot rescue them.
    for (const QString& id : {QString(), QStringLiteral("."), QStringLiteral("..")}) {
        EXPECT_EQ(errorOf<CommandsServiceError>(commands->togglePreset(id))->kind(), Kind::invalidURL)
            << id.toStdString();
        EXPECT_EQ(errorOf<CommandsServiceError>(commands->deletePreset(id))->kind(), Kind::invalidURL);
    }
    EXPECT_TRUE(service.requests().isEmpty());

    // An id from outside stays one path segment.
    peer->presets.append(FakeCommandsPeer::preset(QStringLiteral("../x?y#z"), QStringLiteral("odd")));
    QCoro::waitFor(commands->togglePreset(QStringLiteral("../x?y#z")));
    ASSERT_EQ(service.requests().size(), 1);
    // "/", "?" and "#" become %2F, %3F and %23. The dots stay, since they are not the whole
    // segment.
    EXPECT_EQ(service.requests().first().rawPath, QStringLiteral("/api/v1/commands/presets/..%2Fx%3Fy%23z/toggle"));
    EXPECT_TRUE(service.requests().first().query.isEmpty());
}

// Checks both sides of each timeout: for 30 s the call still runs at 29,999 ms and has failed at
// 30,000.
TEST_F(CommandsServiceTest, TimeoutsOnTheTestClock)
{
    const struct {
        const char* name;
        QByteArray method;
        QString path;
        std::function<QCoro::Task<void>()> call;
        std::chrono::milliseconds timeout;
    } cases[] = {
        {"list", "GET", FakeCommandsPeer::presetsPath,
            [this]() -> QCoro::Task<void> { co_await commands->fetchPresets(); }, 30s},
        {"create", "POST", FakeCommandsPeer::presetsPath,
            [this]() -> QCoro::Task<void> {
                co_await commands->createPreset(
                    QStringLiteral("n"), QStringLiteral("t"), QStringLiteral("p"), QStringLiteral("default"));
            },
            30s},
        {"test", "POST", FakeCommandsPeer::testPath,
            [this]() -> QCoro::Task<void> {
                co_await commands->testCommand(QStringLiteral("t"), QStringLiteral("p"), QStringLiteral("default"));
            },
            60s},
    };
    for (const auto& c : cases) {
        // The answer is due far later than any timeout in the table, so it cannot end the call.
        service.route(c.method, c.path, FakeAnswer::json(200, QJsonObject {}).after(300s));
        // The request has to be under way before the clock moves, or the timeout would not be
        // measured from its start.
        auto task = startAndAwaitArrival<void>(c.call);
        clock.advance(c.timeout - 1ms);
        EXPECT_FALSE(task.isReady()) << c.name;
        clock.advance(1ms);
        const auto error = errorOf<CommandsServiceError>(std::move(task));
        ASSERT_TRUE(error) << c.name;
        // A timeout has no kind of its own and counts as a transport failure.
        EXPECT_EQ(error->kind(), Kind::transportFailed) << c.name;
        EXPECT_FALSE(error->errorDescription().isEmpty());
    }
}

TEST_F(CommandsServiceTest, ValidationAnswerKeepsTheUsersTextOutOfTheLog)
{
    const QString sample = QStringLiteral("confidential dictation sample 4711");
    // The peer answers the empty prompt with a 422 that repeats the submitted text.
    const auto error
        = errorOf<CommandsServiceError>(commands->testCommand(sample, QString(), QStringLiteral("default")));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->statusCode(), 422);
    // The error keeps the answer for the page; the log file does not.
    EXPECT_TRUE(error->message()->contains(sample));
    const QString log = newLogLines();
    EXPECT_TRUE(log.contains(QStringLiteral("[Commands] HTTP 422: message of ")));
    EXPECT_FALSE(log.contains(sample));
}

// Follows one account from sign-in to sign-out, with the recording side reading the same cache
// through the shared service.
TEST_F(CommandsServiceTest, CacheFollowsTheAccountAndFeedsTheRecordingStart)
{
    // RecordingSideEffects gets no service passed in, so the client must be the shared one.
    CommandsService::setShared(commands.get());
    commands->observeAccountChanges();
    EXPECT_TRUE(RecordingSideEffects::loadVoiceCommandEntries().isEmpty());

    // Sign-in: the cache fills without any page asking.
    peer->presets.append(FakeCommandsPeer::preset(QStringLiteral("p3"), QStringLiteral(" \n "))); // blank trigger
    peer->presets.append(
        FakeCommandsPeer::preset(QStringLiteral("p4"), QStringLiteral(" as list "), true, QStringLiteral(" \n")));
    NotificationCenter::shared().post(NotificationNames::authUserDidChange);
    // The notification starts a fetch that ends later, so the test waits for all four presets.
    ASSERT_TRUE(QTest::qWaitFor([this] { return commands->cachedPresets().size() == 4; }, 10'000));
    // Two of four remain: p2 is inactive and p3 has a blank trigger. p4 has a blank prompt and so
    // becomes a free prompt; its texts keep their outer spaces.
    EXPECT_EQ(RecordingSideEffects::loadVoiceCommandEntries(),
        (QList<VoiceCommandEntry> {
            {QStringLiteral("make it formal"), QStringLiteral("Rewrite formally"), QStringLiteral("custom")},
            {QStringLiteral(" as list "), QStringLiteral(" \n"), QStringLiteral("free_prompt")}}));

    // A toggle shows at the next recording start.
    QCoro::waitFor(commands->togglePreset(QStringLiteral("p2")));
    // p2 is now active and joins p1 and p4.
    EXPECT_EQ(RecordingSideEffects::loadVoiceCommandEntries().size(), 3);

    // Sign-out empties it; an answer still on its way for the old account is dropped.
    service.route("GET", FakeCommandsPeer::presetsPath,
        FakeAnswer::json(200, QJsonDocument(QJsonArray {peer->presets.first()})).after(200ms));
    auto late = startAndAwaitArrival<QList<CommandPreset>>([this] { return commands->fetchPresets(); });
    // Removed before the post, so that handlers of the notification find no token.
    tokens->setAccessToken(std::nullopt);
    NotificationCenter::shared().post(NotificationNames::authUserDidChange);
    ASSERT_TRUE(QTest::qWaitFor([this] { return commands->cachedPresets().isEmpty(); }, 10'000));
    // The caller still gets its one preset; the answer is just kept out of the cache.
    EXPECT_EQ(QCoro::waitFor(std::move(late)).size(), 1);
    EXPECT_TRUE(commands->cachedPresets().isEmpty());
    EXPECT_TRUE(RecordingSideEffects::loadVoiceCommandEntries().isEmpty());
}

} // namespace
