/*
 * Answers the sync HTTP routes for keys, pull, push, delete and purge from accounts held in
 * memory. The constructor registers a handler for each route on the given service, and each
 * handler first turns the bearer token into an account, then reads or changes that account's key
 * or items. Push and delete stamp what they change from one shared counter, and pull compares
 * those stamps with the client's "since" to pick what to send. The handlers capture this, so the
 * peer must outlive any request the service still routes to them.
 */
#include "support/FakeSyncPeer.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTimeZone>

namespace {

FakeAnswer detail(int status, const QString& text)
{
    return FakeAnswer::json(status, QJsonObject {{QStringLiteral("detail"), text}});
}

} // namespace

FakeSyncPeer::FakeSyncPeer(FakeService& service, QObject* parent, AccountResolver resolver)
    : QObject(parent)
    , m_service(service)
    , m_resolver(std::move(resolver))
{
    installRoutes();
}

void FakeSyncPeer::installRoutes()
{
    m_service.route("GET", apiPrefix + QStringLiteral("/sync/key"), [this](const FakeRequest& r) { return getKey(r); });
    m_service.route(
        "POST", apiPrefix + QStringLiteral("/sync/key"), [this](const FakeRequest& r) { return postKey(r); });
    m_service.route("GET", apiPrefix + QStringLiteral("/sync/pull"), [this](const FakeRequest& r) { return pull(r); });
    m_service.route("POST", apiPrefix + QStringLiteral("/sync/push"), [this](const FakeRequest& r) { return push(r); });
    m_service.route(
        "POST", apiPrefix + QStringLiteral("/sync/delete"), [this](const FakeRequest& r) { return remove(r); });
    m_service.route(
        "POST", apiPrefix + QStringLiteral("/sync/purge"), [this](const FakeRequest& r) { return purge(r); });
}

// Writes the time at a fixed +01:00 offset with milliseconds: 1700000000001 ms becomes
// 2023-11-14T23:13:20.001+01:00. A client that sends it back as "since" must percent-encode the
// plus, because queryItem reads a bare one as a space. Dropping the milliseconds would make
// neighbouring changes look simultaneous.
QString FakeSyncPeer::timestampText(const QDateTime& time)
{
    return time.toOffsetFromUtc(3600).toString(Qt::ISODateWithMs);
}

// Without a resolver the token itself names the account, so "Bearer abc" gives "abc". The handlers
// answer nullopt with 401.
std::optional<QString> FakeSyncPeer::accountOf(const FakeRequest& request) const
{
    const QByteArray header = request.header("Authorization");
    if (!header.startsWith("Bearer "))
        return std::nullopt;
    const QString token = QString::fromUtf8(header.mid(7));
    if (token.isEmpty())
        return std::nullopt;
    return m_resolver ? m_resolver(token) : std::optional<QString>(token);
}

FakeAnswer FakeSyncPeer::getKey(const FakeRequest& request)
{
    const auto account = accountOf(request);
    if (!account)
        return detail(401, QStringLiteral("Not authenticated"));
    // Indexing creates an empty account on first use, so a token that resolves but has no key yet
    // gets 404 rather than 401.
    const Account& stored = accounts[*account];
    if (!stored.protectedSymmetricKey)
        return detail(404, QStringLiteral("No encryption key"));
    return FakeAnswer::json(200,
        QJsonObject {{QStringLiteral("protected_symmetric_key"), *stored.protectedSymmetricKey},
            {QStringLiteral("key_version"), stored.keyVersion}});
}

FakeAnswer FakeSyncPeer::postKey(const FakeRequest& request)
{
    const auto account = accountOf(request);
    if (!account)
        return detail(401, QStringLiteral("Not authenticated"));
    const QJsonValue key = request.json().object().value(QStringLiteral("protected_symmetric_key"));
    if (!key.isString() || key.toString().isEmpty())
        return detail(422, QStringLiteral("protected_symmetric_key required"));
    Account& stored = accounts[*account];
    // The first key wins: a second post gets 409 and leaves key and version as they were. Versions
    // come from one counter for all accounts, so if one account gets 5, the next to post gets 6.
    if (stored.protectedSymmetricKey)
        return detail(409, QStringLiteral("Key already exists"));
    stored.protectedSymmetricKey = key.toString();
    stored.keyVersion = nextKeyVersion++;
    return FakeAnswer::json(201,
        QJsonObject {{QStringLiteral("protected_symmetric_key"), key.toString()},
            {QStringLiteral("key_version"), stored.keyVersion}});
}

FakeAnswer FakeSyncPeer::pull(const FakeRequest& request)
{
    const auto account = accountOf(request);
    if (!account)
        return detail(401, QStringLiteral("Not authenticated"));
    const QString type = request.queryValue(QStringLiteral("type"));
    const QString sinceText = request.queryValue(QStringLiteral("since"));
    QDateTime since = QDateTime::fromString(sinceText, Qt::ISODateWithMs);
    if (!since.isValid())
        return detail(422, QStringLiteral("invalid since"));
    const int limit = request.queryValue(QStringLiteral("limit")).toInt();
    const int offset = request.queryValue(QStringLiteral("offset")).toInt();
    // toInt() gives 0 for missing or non-numeric text, so a request without a limit is refused
    // while one without an offset starts at the first item.
    if (limit <= 0 || offset < 0)
        return detail(422, QStringLiteral("invalid paging"));

    // Strictly later than "since", so an item stamped exactly at the client's last timestamp is
    // not sent again. Tombstones match too, which is how a client learns of deletions.
    QList<Item> matching;
    for (const Item& item : accounts[*account].items.value(type)) {
        if (item.modifiedAt > since)
            matching << item;
    }
    // Offsets only make sense over a fixed order, so the matches are sorted by change time before
    // they are cut into pages. With 5 matches and limit 2, offsets 0 and 2 report has_more, and
    // offset 4 returns the last item without it.
    std::stable_sort(
        matching.begin(), matching.end(), [](const Item& a, const Item& b) { return a.modifiedAt < b.modifiedAt; });
    QJsonArray page;
    for (qsizetype i = offset; i < matching.size() && i < offset + limit; ++i) {
        const Item& item = matching[i];
        page.append(QJsonObject {
            {QStringLiteral("id"), item.id},
            {QStringLiteral("encrypted_data"), item.encryptedData},
            {QStringLiteral("iv"), item.iv},
            {QStringLiteral("key_version"), item.keyVersion},
            {QStringLiteral("server_created_at"), item.serverCreatedAt},
            {QStringLiteral("is_deleted"), item.isDeleted},
        });
    }
    // Taken over every match, not just this page, so a client should keep the old "since" until
    // has_more is false. With no matches it stays at "since".
    QDateTime latest = since;
    for (const Item& item : matching)
        latest = std::max(latest, item.modifiedAt);
    return FakeAnswer::json(200,
        QJsonObject {
            {QStringLiteral("items"), page},
            {QStringLiteral("server_timestamp"), timestampText(latest)},
            {QStringLiteral("has_more"), offset + limit < matching.size()},
            {QStringLiteral("total_count"), qint64(matching.size())},
        });
}

FakeAnswer FakeSyncPeer::push(const FakeRequest& request)
{
    const auto account = accountOf(request);
    if (!account)
        return detail(401, QStringLiteral("Not authenticated"));
    const QJsonObject body = request.json().object();
    const QString type = body.value(QStringLiteral("type")).toString();
    if (type.isEmpty() || !body.value(QStringLiteral("items")).isArray())
        return detail(422, QStringLiteral("type and items required"));
    qint64 accepted = 0;
    qint64 duplicates = 0;
    auto& items = accounts[*account].items[type];
    for (const QJsonValue& value : body.value(QStringLiteral("items")).toArray()) {
        const QJsonObject object = value.toObject();
        Item item;
        item.id = object.value(QStringLiteral("id")).toString();
        item.encryptedData = object.value(QStringLiteral("encrypted_data")).toString();
        item.iv = object.value(QStringLiteral("iv")).toString();
        item.keyVersion = object.value(QStringLiteral("key_version")).toInteger();
        if (item.id.isEmpty())
            return detail(422, QStringLiteral("item id required"));
        const auto existing = items.constFind(item.id);
        // Only the encrypted data decides what counts as a duplicate; a different iv or key
        // version alone changes nothing. Pushing the same id over a tombstone is accepted and
        // brings the item back.
        if (existing != items.cend() && existing->encryptedData == item.encryptedData && !existing->isDeleted) {
            ++duplicates;
            continue;
        }
        // A counter stands in for the clock, so each change gets a later millisecond than the one
        // before, however fast the test runs. Of two changes at ticks 1 and 2, a pull since tick 1
        // returns only the second.
        const QDateTime now = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000 + ++m_tick, Qt::UTC);
        // An overwritten item keeps its first creation time; only modifiedAt moves.
        item.serverCreatedAt = existing != items.cend() ? existing->serverCreatedAt : timestampText(now);
        item.modifiedAt = now;
        items.insert(item.id, item);
        ++accepted;
    }
    return FakeAnswer::json(
        200, QJsonObject {{QStringLiteral("accepted"), accepted}, {QStringLiteral("duplicates"), duplicates}});
}

// Unknown and already deleted ids are skipped and not counted, so repeating a delete answers 0 and
// does not make the tombstones show up in later pulls.
FakeAnswer FakeSyncPeer::remove(const FakeRequest& request)
{
    const auto account = accountOf(request);
    if (!account)
        return detail(401, QStringLiteral("Not authenticated"));
    const QJsonObject body = request.json().object();
    auto& items = accounts[*account].items[body.value(QStringLiteral("type")).toString()];
    qint64 deleted = 0;
    for (const QJsonValue& id : body.value(QStringLiteral("ids")).toArray()) {
        auto it = items.find(id.toString());
        if (it == items.end() || it->isDeleted)
            continue;
        // A tombstone keeps the item's members, emptied.
        it->isDeleted = true;
        it->encryptedData.clear();
        it->iv.clear();
        // The new stamp puts the tombstone after earlier pulls, so clients that already had the
        // item receive the deletion.
        it->modifiedAt = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000 + ++m_tick, Qt::UTC);
        ++deleted;
    }
    return FakeAnswer::json(200, QJsonObject {{QStringLiteral("deleted"), deleted}});
}

FakeAnswer FakeSyncPeer::purge(const FakeRequest& request)
{
    const auto account = accountOf(request);
    if (!account)
        return detail(401, QStringLiteral("Not authenticated"));
    // Tombstones are counted as well: three live items and one deleted give 4. No tombstones are
    // left behind, so later pulls show nothing of the purge, and the account's key stays.
    qint64 deleted = 0;
    for (const auto& byId : accounts[*account].items)
        deleted += byId.size();
    accounts[*account].items.clear();
    return FakeAnswer::json(200, QJsonObject {{QStringLiteral("deleted_items"), deleted}});
}
