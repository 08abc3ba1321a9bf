#include "Features/History/HistoryStore.h"

#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/PersistenceError.h"

#include <QJsonArray>
#include <QJsonDocument>

void CurrentAccount::setUser(const std::optional<AuthUser>& user)
{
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
    connect(&account, &CurrentAccount::changed, this, &HistoryStore::invalidate);
}

void HistoryStore::dropCaches()
{
    m_counts.reset();
    m_tags.reset();
    m_apps.reset();
}

void HistoryStore::invalidate()
{
    dropCaches();
    if (m_announcePending)
        return;
    m_announcePending = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_announcePending = false;
            emit changed();
        },
        Qt::QueuedConnection);
}

namespace {

const EntitySchema& entity()
{
    return TranscriptionRecord::schemaMetadata();
}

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

std::vector<HistoryStore::ListRow> HistoryStore::list(const HistoryFilterState& state, const QDateTime& now) const
{
    const QSet<QString> tags = HistoryFilter::requiredTags(state);
    QStringList fields {QStringLiteral("createdAt")};
    if (!tags.isEmpty())
        fields << QStringLiteral("tagNamesData");
    std::vector<ListRow> out;
    try {
        auto rows
            = m_context.fetchRows(entity(), HistoryFilter::listDescriptor(state, m_account.userId(), now), fields);
        out.reserve(rows.size());
        for (auto& row : rows) {
            if (!tags.isEmpty()) {
                // An unsaved object may hold newer tags than the store.
                const QStringList names = row.unsaved
                    ? std::static_pointer_cast<TranscriptionRecord>(row.unsaved)->tagNames()
                    : decodeTagNames(row.values.at(1));
                if (!HistoryFilter::carriesAll(names, tags))
                    continue;
            }
            const QDateTime created = row.values.at(0).toDateTime();
            out.push_back({std::move(row), created});
        }
    } catch (const PersistenceError&) {
        out.clear();
    }
    return out;
}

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
        counts.notes = counts.all - counts.meetings;
    } catch (const PersistenceError&) {
        return counts;
    }
    m_counts = counts;
    return counts;
}

const QList<HistoryFilter::TagCount>& HistoryStore::tagCounts() const
{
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
    } catch (const PersistenceError&) {
        lists.clear();
    }
    m_tags = HistoryFilter::tagCounts(lists, QLocale());
    return *m_tags;
}

const QStringList& HistoryStore::uniqueApps() const
{
    if (m_apps)
        return *m_apps;
    QList<std::optional<QString>> apps;
    try {
        const Predicate predicate
            = HistoryFilter::ownerPredicate(m_account.userId()) && Predicate::isNotNull(QStringLiteral("sourceApp"));
        for (const auto& entry : m_context.countValues(entity(), predicate, QStringLiteral("sourceApp")))
            apps << std::optional<QString>(entry.value.toString());
    } catch (const PersistenceError&) {
        apps.clear();
    }
    m_apps = HistoryFilter::uniqueApps(apps);
    return *m_apps;
}
