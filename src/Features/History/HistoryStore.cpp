/*
 * Serves the history page from the model context for the current account: list rows, the records
 * behind them, counts and the filter menus. Counts, tags and applications are cached until a
 * change of the context or the account drops them and announces changed(). Lists are read anew
 * each time, either at once through list() or through listInBackground(), which uses a worker
 * connection when the store is a file without unsaved changes and the main context otherwise. On
 * both ways the query comes from HistoryFilter and the required tags are checked on the rows
 * afterwards.
 */
#include "Features/History/HistoryStore.h"

#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/PersistenceError.h"
#include "Features/History/HistoryListReader.h"
#include "Services/Logging/LoggingService.h"

#include <QJsonArray>
#include <QJsonDocument>

void CurrentAccount::setUser(const std::optional<AuthUser>& user)
{
    // Setting the same user again emits nothing, so HistoryStore keeps its caches and announces no
    // change.
    if (user == m_user)
        return;
    m_user = user;
    emit changed();
}

HistoryStore::HistoryStore(ModelContext& context, CurrentAccount& account, QObject* parent)
    : QObject(parent)
    , m_context(context)
    , m_account(account)
{
    connect(&context, &ModelContext::modelInserted, this, &HistoryStore::invalidate);
    connect(&context, &ModelContext::modelDeleted, this, &HistoryStore::invalidate);
    connect(&context, &ModelContext::didSave, this, &HistoryStore::invalidate);
    // The cached queries are limited to the account's owner, so a change of user makes them stale
    // just as a change of records does.
    connect(&account, &CurrentAccount::changed, this, &HistoryStore::invalidate);
}

// Defined where HistoryListReader is a complete type, which the unique_ptr in m_reader needs to
// delete it.
HistoryStore::~HistoryStore() = default;

void HistoryStore::dropCaches()
{
    m_counts.reset();
    m_tags.reset();
    m_apps.reset();
}

void HistoryStore::invalidate()
{
    // The caches go at once, even while an announcement is waiting, so a read before the signal
    // already sees the new state. The signal itself is bundled: 50 inserts in one turn of the
    // event loop call this 50 times but emit changed() once.
    dropCaches();
    if (m_announcePending)
        return;
    m_announcePending = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before the signal, so that a change made by a connected slot queues an
            // announcement of its own.
            m_announcePending = false;
            emit changed();
        },
        Qt::QueuedConnection);
}

namespace {

const QString kHistoryStoreCategory = QStringLiteral("History");

const EntitySchema& entity()
{
    return TranscriptionRecord::schemaMetadata();
}

// Tags are stored as a JSON array of strings. A missing value or anything but an array reads as no
// tags, and a single element that is not a string discards the whole list.
QStringList decodeTagNames(const QVariant& data)
{
    if (!data.isValid())
        return {};
    const QJsonDocument doc = QJsonDocument::fromJson(data.toByteArray());
    QStringList names;
    if (!doc.isArray())
        return names;
    for (const QJsonValue& v : doc.array()) {
        if (!v.isString())
            return {};
        names << v.toString();
    }
    return names;
}

} // namespace

namespace {

// The fields a list read asks for: the creation time, and the tags when the page
// needs records carrying some.
QStringList listFields(const QSet<QString>& requiredTags)
{
    // The order is relied on below: listRows() takes the creation time from position 0 and
    // carriesRequiredTags() the tags from position 1.
    QStringList fields {QStringLiteral("createdAt")};
    if (!requiredTags.isEmpty())
        fields << QStringLiteral("tagNamesData");
    return fields;
}

bool carriesRequiredTags(const ModelContext::Row& row, const QSet<QString>& requiredTags)
{
    // This return also protects the access to position 1, which was not fetched when no tag is
    // required.
    if (requiredTags.isEmpty())
        return true;
    // An unsaved object may hold newer tags than the store.
    const QStringList names = row.unsaved ? std::static_pointer_cast<TranscriptionRecord>(row.unsaved)->tagNames()
                                          : decodeTagNames(row.values.at(1));
    return HistoryFilter::carriesAll(names, requiredTags);
}

std::vector<HistoryStore::ListRow> listRows(std::vector<ModelContext::Row>&& rows, const QSet<QString>& requiredTags)
{
    std::vector<HistoryStore::ListRow> out;
    out.reserve(rows.size());
    for (auto& row : rows) {
        if (!carriesRequiredTags(row, requiredTags))
            continue;
        // Read before the row is moved into the result in the next statement.
        const QDateTime created = row.values.at(0).toDateTime();
        out.push_back({std::move(row), created});
    }
    return out;
}

} // namespace

std::optional<std::vector<HistoryStore::ListRow>> HistoryStore::list(
    const HistoryFilterState& state, const QDateTime& now) const
{
    const QSet<QString> tags = HistoryFilter::requiredTags(state);
    try {
        // listFields() and listRows() must get the same tag set, or the rows would lack the column
        // the tag check reads.
        return listRows(m_context.fetchRows(
                            entity(), HistoryFilter::listDescriptor(state, m_account.userId(), now), listFields(tags)),
            tags);
    } catch (const PersistenceError& error) {
        logWarning(
            QStringLiteral("⚠️ History list could not be read: ") + error.description(), kHistoryStoreCategory);
        return std::nullopt;
    }
}

void HistoryStore::listInBackground(const HistoryFilterState& state, const QDateTime& now, ListRequests& requests,
    QObject* receiver, ListAnswer answer)
{
    // Raising the shared counter outdates earlier requests made through the same ListRequests. It
    // happens before the ways part, so an answer from either one can be recognised as overtaken.
    const HistoryListReader::Ticket ticket {requests.m_latest, ++*requests.m_latest};
    const QSet<QString> tags = HistoryFilter::requiredTags(state);
    const QString path = m_context.storePath();
    // An in-memory SQLite database belongs to its connection, so a worker opening ":memory:" would
    // get a different, empty one.
    const bool onMain = m_context.hasChanges() || path.isEmpty() || path == QLatin1String(":memory:");
    if (onMain) {
        // Only the main connection sees unsaved changes: read there, answer later.
        std::optional<std::vector<ListRow>> rows = list(state, now);
        // The rows are ready, but the answer is still queued, so callers never get it before this
        // function returns. A newer request made in the meantime suppresses it.
        QMetaObject::invokeMethod(
            receiver,
            [ticket, answer = std::move(answer), rows = std::move(rows)]() mutable {
                if (ticket.isCurrent())
                    answer(std::move(rows));
            },
            Qt::QueuedConnection);
        return;
    }
    // The query is built on this side, where the context and the account are at hand; the worker
    // receives only the finished query.
    ModelContext::RowsQuery query;
    try {
        query = m_context.rowsQuery(
            entity(), HistoryFilter::listDescriptor(state, m_account.userId(), now), listFields(tags));
    } catch (const PersistenceError& error) {
        logWarning(
            QStringLiteral("⚠️ History list could not be read: ") + error.description(), kHistoryStoreCategory);
        QMetaObject::invokeMethod(
            receiver,
            [ticket, answer = std::move(answer)] {
                if (ticket.isCurrent())
                    answer(std::nullopt);
            },
            Qt::QueuedConnection);
        return;
    }
    // Made at the first read that needs it and then reused, with the store path of that moment.
    if (!m_reader)
        m_reader = std::make_unique<HistoryListReader>(path);
    m_reader->read(
        std::move(query), [tags](const ModelContext::Row& row) { return carriesRequiredTags(row, tags); }, ticket,
        receiver, [answer = std::move(answer)](std::optional<std::vector<ModelContext::Row>> rows) {
            // The worker has already applied the tags, so the empty set makes listRows() only
            // convert the rows.
            if (!rows)
                answer(std::nullopt);
            else
                answer(listRows(std::move(*rows), {}));
        });
}

// Turns a list row into its full record on demand. The cast holds because the object is requested
// for the TranscriptionRecord schema; a failed read gives nullptr, which callers must expect.
std::shared_ptr<TranscriptionRecord> HistoryStore::record(const ModelContext::Row& row) const
{
    try {
        return std::static_pointer_cast<TranscriptionRecord>(m_context.object(entity(), row));
    } catch (const PersistenceError&) {
        return nullptr;
    }
}

HistoryStore::Counts HistoryStore::counts() const
{
    if (m_counts)
        return *m_counts;
    Counts counts;
    try {
        const Predicate owner = HistoryFilter::ownerPredicate(m_account.userId());
        FetchDescriptor d;
        d.predicate = owner;
        counts.all = m_context.fetchCount(entity(), d);
        d.predicate = owner && Predicate::equals(QStringLiteral("isMeetingMode"), true);
        counts.meetings = m_context.fetchCount(entity(), d);
        // Taken as the difference, which saves a third query and keeps the sum right: 12 records
        // with 5 meetings leave 7 notes.
        counts.notes = counts.all - counts.meetings;
    } catch (const PersistenceError&) {
        // Returned without filling m_counts, so the next call queries again.
        return counts;
    }
    m_counts = counts;
    return counts;
}

const QList<HistoryFilter::TagCount>& HistoryStore::tagCounts() const
{
    // The reference points into the cache and is valid only until the next invalidate(); whoever
    // needs the list longer must copy it.
    if (m_tags)
        return *m_tags;
    // Many records carry the same list: each distinct list is read once, with the
    // number of records holding it.
    QList<HistoryFilter::TagList> lists;
    try {
        const Predicate predicate
            = HistoryFilter::ownerPredicate(m_account.userId()) && Predicate::isNotNull(QStringLiteral("tagNamesData"));
        for (const auto& entry : m_context.countValues(entity(), predicate, QStringLiteral("tagNamesData")))
            lists.append({decodeTagNames(entry.value), entry.count});
    } catch (const PersistenceError& error) {
        // Not cached: an empty list would stand until the next change of the
        // store, and the next call reads again.
        logWarning(QStringLiteral("⚠️ History tag counts could not be read: ") + error.description(),
            kHistoryStoreCategory);
        // Static, because the function returns a reference and a local list would be gone by then.
        static const QList<HistoryFilter::TagCount> none;
        return none;
    }
    // Names are ordered by the default locale of this moment, and that order stays until the cache
    // is dropped.
    m_tags = HistoryFilter::tagCounts(lists, QLocale());
    return *m_tags;
}

const QStringList& HistoryStore::uniqueApps() const
{
    // As with tagCounts(), the reference lasts only until the next invalidate().
    if (m_apps)
        return *m_apps;
    QList<std::optional<QString>> apps;
    try {
        const Predicate predicate
            = HistoryFilter::ownerPredicate(m_account.userId()) && Predicate::isNotNull(QStringLiteral("sourceApp"));
        // The query leaves out records without an application, so each optional holds a text. Only
        // the distinct values matter here; their counts are ignored.
        for (const auto& entry : m_context.countValues(entity(), predicate, QStringLiteral("sourceApp")))
            apps << std::optional<QString>(entry.value.toString());
    } catch (const PersistenceError& error) {
        logWarning(QStringLiteral("⚠️ History applications could not be read: ") + error.description(),
            kHistoryStoreCategory);
        // Not cached either, so the next call tries the store again.
        static const QStringList none;
        return none;
    }
    m_apps = HistoryFilter::uniqueApps(apps);
    return *m_apps;
}
