/*
 * Drives the sync client against a scripted service and checks both directions: the requests it
 * sends, and how answers become values or errors. A test sets an answer for a method and path,
 * makes the call, then looks at the result or at the service's log of requests. QCoro::waitFor
 * takes the value of a call that must succeed, errorOf the SyncAPIError of one that must fail. The
 * last test puts FakeSyncPeer behind the service instead of single answers, so what one call
 * stores the next one finds.
 */
#include "Services/ClientTestFixture.h"

#include "Services/Sync/SyncAPIClient.h"
#include "support/FakeSyncPeer.h"

#include <QJsonArray>

namespace {

class SyncAPIClientTest : public ClientTestFixture {
protected:
    QString path(const char* tail) const { return QStringLiteral("/api/v1") + QLatin1String(tail); }

    void SetUp() override
    {
        // The base fixture is set up first, since the client is built from its address and its
        // token store.
        ClientTestFixture::SetUp();
        clientObject = std::make_unique<SyncAPIClient>(apiBase(), tokens);
    }

    std::unique_ptr<SyncAPIClient> clientObject;
    SyncAPIClient& client() { return *clientObject; }
};

TEST_F(SyncAPIClientTest, WithoutATokenNothingIsSent)
{
    tokens->setAccessToken(std::nullopt);
    const auto key = errorOf<SyncAPIError>(client().getEncryptionKey());
    ASSERT_TRUE(key);
    EXPECT_EQ(key->errorDescription(), QStringLiteral("Not authenticated"));
    EXPECT_TRUE(errorOf<SyncAPIError>(
        client().pull(QStringLiteral("transcription"), QStringLiteral("1970-01-01T00:00:00Z"), 100, 0)));
    EXPECT_TRUE(errorOf<SyncAPIError>(client().purge()));
    // An error alone could also be the service's refusal; the empty log shows that the three calls
    // failed before anything was sent.
    EXPECT_TRUE(service.requests().isEmpty());
}

TEST_F(SyncAPIClientTest, StatusesMapToTheirErrors)
{
    struct Case {
        const char* route;
        QByteArray method;
        FakeAnswer answer;
        // Kept as a function of the client, so that the request starts in the loop below, after
        // its answer has been set.
        std::function<QCoro::Task<void>(SyncAPIClient&)> call;
        QString description;
    };
    // These coroutines take the client as a parameter and capture nothing, since captures live in
    // the lambda object and not in the coroutine's frame. They drop the result because only the
    // error is compared.
    auto getKey = [](SyncAPIClient& c) -> QCoro::Task<void> { co_await c.getEncryptionKey(); };
    auto createKey = [](SyncAPIClient& c) -> QCoro::Task<void> { co_await c.createEncryptionKey(QStringLiteral("k")); };
    auto push = [](SyncAPIClient& c) -> QCoro::Task<void> { co_await c.push(QStringLiteral("transcription"), {}); };
    // The rows hold rules the status alone does not show. 401 and 403 read the same, and a 409
    // gets a fixed text whatever its detail says. The detail is shown only when it is a string in
    // a JSON object: the number 7 and the HTML body both leave nothing after the colon. A 200
    // without the expected members is a decoding error.
    const QList<Case> cases = {
        {"/sync/key", "GET", FakeAnswer::json(404, QJsonObject {{"detail", "x"}}), getKey,
            QStringLiteral("Encryption key not set up on server")},
        {"/sync/key", "GET", FakeAnswer::json(401, QJsonObject {{"detail", "x"}}), getKey,
            QStringLiteral("Not authenticated")},
        {"/sync/key", "GET", FakeAnswer::json(403, QJsonObject {}), getKey, QStringLiteral("Not authenticated")},
        {"/sync/key", "POST", FakeAnswer::json(409, QJsonObject {{"detail", "other"}}), createKey,
            QStringLiteral("Key conflict: Key already exists")},
        {"/sync/key", "GET", FakeAnswer::json(500, QJsonObject {{"detail", "db down"}}), getKey,
            QStringLiteral("Server error 500: db down")},
        {"/sync/push", "POST", FakeAnswer::text(502, "<html>bad gateway</html>"), push,
            QStringLiteral("Server error 502: ")},
        {"/sync/push", "POST", FakeAnswer::json(400, QJsonObject {{"detail", 7}}), push,
            QStringLiteral("Server error 400: ")},
        {"/sync/push", "POST", FakeAnswer::json(200, QJsonObject {{"accepted", 1}}), push,
            QStringLiteral("Decoding error: ")},
    };
    for (const Case& c : cases) {
        // Setting a route again replaces its answer, which lets several rows share one path.
        service.route(c.method, path(c.route), c.answer);
        const auto error = errorOf<SyncAPIError>(c.call(client()));
        ASSERT_TRUE(error) << c.route;
        SCOPED_TRACE(error->errorDescription().toStdString());
        EXPECT_TRUE(error->errorDescription().startsWith(c.description));
        // A decoding error may go on with details after the colon, so only its start is compared.
        // The others must match in full, down to the space left by an empty detail.
        if (!c.description.startsWith(QStringLiteral("Decoding"))) {
            EXPECT_EQ(error->errorDescription().toStdString(), c.description.toStdString());
        }
    }
}

TEST_F(SyncAPIClientTest, PullSendsItsQueryEncodedAndRequiresEveryMember)
{
    // Only total_count is left out: one absent member is enough to refuse the page rather than
    // assume a value for it.
    service.route("GET", path("/sync/pull"),
        FakeAnswer::json(200, QJsonObject {{"items", QJsonArray {}}, {"server_timestamp", "t"}, {"has_more", false}}));
    const auto missing = errorOf<SyncAPIError>(
        client().pull(QStringLiteral("transcription"), QStringLiteral("1970-01-01T00:00:00Z"), 100, 0));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->kind(), SyncAPIError::Kind::decodingError);
    const FakeRequest first = service.requests().last();
    EXPECT_EQ(first.path, QStringLiteral("/api/v1/sync/pull"));
    // Each ":" in the timestamp is escaped as %3A, so 00:00:00 goes out as 00%3A00%3A00.
    EXPECT_EQ(first.query.toStdString(), "type=transcription&since=1970-01-01T00%3A00%3A00Z&limit=100&offset=0");
    EXPECT_EQ(first.header("Content-Type"), "application/json");
    EXPECT_EQ(first.header("Authorization"), "Bearer token-1");

    // A deletion comes as an item with empty data and iv; the client must hand it on and not
    // refuse the empty texts.
    const QJsonObject tombstone {{"id", "A"}, {"encrypted_data", ""}, {"iv", ""}, {"key_version", 1},
        {"server_created_at", "s"}, {"is_deleted", true}};
    service.route("GET", path("/sync/pull"),
        FakeAnswer::json(200,
            QJsonObject {{"items", QJsonArray {tombstone}}, {"server_timestamp", "t2"}, {"has_more", true},
                {"total_count", 3}}));
    const SyncPullResponse page = QCoro::waitFor(
        client().pull(QStringLiteral("transcription"), QStringLiteral("2026-01-01T10:00:00.000+01:00"), 100, 200));
    // The answer says there is more, yet one item comes back: the client returns a single page and
    // leaves asking for the next offset to its caller.
    ASSERT_EQ(page.items.size(), 1);
    EXPECT_TRUE(page.items[0].isDeleted);
    EXPECT_TRUE(page.hasMore);
    EXPECT_EQ(page.totalCount, 3);
    // The "+" of the offset reaches the service as "+", not as a space.
    EXPECT_EQ(
        service.requests().last().queryItem(QStringLiteral("since")), QStringLiteral("2026-01-01T10:00:00.000+01:00"));
}

TEST_F(SyncAPIClientTest, PurgeReadsTheDeletedCount)
{
    // The two answers are used in turn. The second has no deleted_items, which counts as 0 here,
    // whereas a member missing from a pull is an error.
    service.route("POST", path("/sync/purge"),
        QList<FakeAnswer> {
            FakeAnswer::json(200, QJsonObject {{"deleted_items", 12}}), FakeAnswer::json(200, QJsonObject {})});
    EXPECT_EQ(QCoro::waitFor(client().purge()), 12);
    EXPECT_EQ(QCoro::waitFor(client().purge()), 0);
}

TEST_F(SyncAPIClientTest, KeyAndItemsTravelAsTheServiceExpects)
{
    // The peer keeps state, so the order of the calls matters: the key created first is the one
    // read back, and the item pushed is the one deleted.
    FakeSyncPeer peer(service);
    const SyncKeyResponse created = QCoro::waitFor(client().createEncryptionKey(QStringLiteral("d3JhcHBlZA==")));
    EXPECT_EQ(created.keyVersion, 1);
    // Whole objects are compared, so an extra, missing or renamed member fails the test; the order
    // of members does not matter.
    EXPECT_EQ(service.requests().last().json().object(), (QJsonObject {{"protected_symmetric_key", "d3JhcHBlZA=="}}));
    EXPECT_EQ(QCoro::waitFor(client().getEncryptionKey()).protectedSymmetricKey, QStringLiteral("d3JhcHBlZA=="));

    const SyncPushResponse pushed = QCoro::waitFor(client().push(QStringLiteral("transcription"),
        {SyncPushItem {QStringLiteral("ID-1"), QStringLiteral("ZGF0YQ=="), QStringLiteral("aXY="), 1}}));
    EXPECT_EQ(pushed.accepted, 1);
    EXPECT_EQ(service.requests().last().json().object(),
        (QJsonObject {{"type", "transcription"},
            {"items",
                QJsonArray {QJsonObject {
                    {"id", "ID-1"}, {"encrypted_data", "ZGF0YQ=="}, {"iv", "aXY="}, {"key_version", 1}}}}}));
    const SyncDeleteResponse deleted
        = QCoro::waitFor(client().deleteItems(QStringLiteral("transcription"), {QStringLiteral("ID-1")}));
    EXPECT_EQ(deleted.deleted, 1);
    EXPECT_EQ(service.requests().last().json().object(),
        (QJsonObject {{"type", "transcription"}, {"ids", QJsonArray {"ID-1"}}}));
}

} // namespace
