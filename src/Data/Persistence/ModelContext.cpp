#include "Data/Persistence/ModelContext.h"

#include "Data/Persistence/PersistenceError.h"
#include "Data/Persistence/StoreValueCodec.h"

#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>

namespace {

const QString kDomain = QStringLiteral("ModelContext");
const QString kFetchSavepoint = QStringLiteral("murmelo_pending_view");

QString quoted(const QString& identifier)
{
    return QLatin1Char('"') + identifier + QLatin1Char('"');
}

// The ORDER BY and LIMIT clauses of a fetch. Ties keep the order of insertion
// (reversed after a descending key, so that the whole order can come from one index).
void appendOrderAndLimit(const EntitySchema& entity, const FetchDescriptor& descriptor, QString& sql,
                         QVariantList& bindings)
{
    QStringList order;
    bool lastAscending = true;
    for (const SortDescriptor& sort : descriptor.sortBy) {
        const int index = entity.indexOf(sort.field);
        if (index < 0)
            throw PersistenceError(kDomain, 0, QStringLiteral("Unknown sort field of %1").arg(entity.entityName));
        order << quoted(entity.properties[size_t(index)].columnName())
                + (sort.ascending ? QStringLiteral(" ASC") : QStringLiteral(" DESC"));
        lastAscending = sort.ascending;
    }
    order << (lastAscending ? QStringLiteral("Z_PK ASC") : QStringLiteral("Z_PK DESC"));
    sql += QStringLiteral(" ORDER BY ") + order.join(QLatin1Char(','));
    if (descriptor.fetchLimit || descriptor.fetchOffset > 0) {
        sql += QStringLiteral(" LIMIT ? OFFSET ?");
        bindings << QVariant(qint64(descriptor.fetchLimit ? std::max(0, *descriptor.fetchLimit) : -1))
                 << QVariant(qint64(std::max(0, descriptor.fetchOffset)));
    }
}

const PropertyDescription& namedProperty(const EntitySchema& entity, const QString& field)
{
    const int index = entity.indexOf(field);
    if (index < 0)
        throw PersistenceError(kDomain, 0, QStringLiteral("Unknown field of %1").arg(entity.entityName));
    return entity.properties[size_t(index)];
}

QString selectColumns(const EntitySchema& entity)
{
    QStringList columns{QStringLiteral("Z_PK")};
    for (const auto& p : entity.properties)
        columns << quoted(p.columnName());
    return columns.join(QLatin1Char(','));
}

} // namespace

ModelContext::ModelContext(QSqlDatabase database, const Schema& schema, bool allowsSave, QObject* parent)
    : QObject(parent)
    , m_db(std::move(database))
    , m_schema(schema)
    , m_allowsSave(allowsSave)
{
}

ModelContext::~ModelContext()
{
    // Objects may outlive the context (views hold them); they become unattached.
    for (auto& map : m_identityMap) {
        for (auto& weak : map) {
            if (auto model = weak.lock())
                model->m_context = nullptr;
        }
    }
    for (auto* list : {&m_inserted, &m_updated, &m_deleted}) {
        for (auto& model : *list)
            model->m_context = nullptr;
    }
}

void ModelContext::insert(const std::shared_ptr<PersistentModel>& model)
{
    if (!model || model->m_context || model->m_deleted || model->m_persistentId != 0)
        return;
    model->m_context = this;
    m_inserted.push_back(model);
    emit modelInserted(model.get());
}

void ModelContext::remove(const std::shared_ptr<PersistentModel>& model)
{
    if (!model || model->m_context != this || model->m_deleted)
        return;
    model->m_deleted = true;
    auto inserted = std::find(m_inserted.begin(), m_inserted.end(), model);
    if (inserted != m_inserted.end()) {
        m_inserted.erase(inserted);
        model->m_context = nullptr;
    } else {
        m_deleted.push_back(model);
    }
    emit modelDeleted(model.get());
}

bool ModelContext::hasChanges() const
{
    return !m_inserted.empty() || !m_updated.empty() || !m_deleted.empty();
}

void ModelContext::noteChanged(PersistentModel* model)
{
    if (model->m_persistentId == 0 || model->m_deleted || m_updatedSet.contains(model))
        return;
    auto strong = m_identityMap.value(&model->entitySchema()).value(model->m_persistentId).lock();
    if (strong.get() != model)
        return;
    m_updatedSet.insert(model);
    m_updated.push_back(std::move(strong));
}

bool ModelContext::execute(QSqlQuery& query, const QString& sql, const QVariantList& bindings, Failure& failure)
{
    if (!query.prepare(sql)) {
        failure = {query.lastError().text(), query.lastError().nativeErrorCode().toLongLong()};
        return false;
    }
    for (int i = 0; i < bindings.size(); ++i)
        query.bindValue(i, bindings[i]);
    if (!query.exec()) {
        failure = {query.lastError().text(), query.lastError().nativeErrorCode().toLongLong()};
        return false;
    }
    return true;
}

bool ModelContext::writePending(Failure& failure, std::vector<PersistentModel*>& assigned)
{
    for (const auto& model : m_deleted) {
        if (model->m_persistentId == 0)
            continue;
        QSqlQuery query(m_db);
        if (!execute(query,
                     QStringLiteral("DELETE FROM ") + quoted(model->entitySchema().tableName())
                         + QStringLiteral(" WHERE Z_PK = ?"),
                     {QVariant(model->m_persistentId)}, failure))
            return false;
    }

    // Inserts, one prepared statement per entity.
    QHash<const EntitySchema*, std::shared_ptr<QSqlQuery>> inserts;
    for (const auto& model : m_inserted) {
        const EntitySchema& entity = model->entitySchema();
        auto& query = inserts[&entity];
        if (!query) {
            query = std::make_shared<QSqlQuery>(m_db);
            QStringList columns;
            QStringList marks;
            for (const auto& p : entity.properties) {
                columns << quoted(p.columnName());
                marks << QStringLiteral("?");
            }
            const QString sql = QStringLiteral("INSERT INTO ") + quoted(entity.tableName()) + QStringLiteral(" (")
                + columns.join(QLatin1Char(',')) + QStringLiteral(") VALUES (") + marks.join(QLatin1Char(','))
                + QLatin1Char(')');
            if (!query->prepare(sql)) {
                failure = {query->lastError().text(), query->lastError().nativeErrorCode().toLongLong()};
                return false;
            }
        }
        for (size_t i = 0; i < entity.properties.size(); ++i)
            query->bindValue(int(i), StoreValueCodec::toStore(entity.properties[i].type, model->m_values[i]));
        if (!query->exec()) {
            failure = {query->lastError().text(), query->lastError().nativeErrorCode().toLongLong()};
            return false;
        }
        model->m_persistentId = query->lastInsertId().toLongLong();
        assigned.push_back(model.get());
    }

    for (const auto& model : m_updated) {
        if (model->m_deleted || model->m_changedFields == 0)
            continue;
        const EntitySchema& entity = model->entitySchema();
        QStringList sets;
        QVariantList bindings;
        for (size_t i = 0; i < entity.properties.size(); ++i) {
            if (!(model->m_changedFields & (quint64(1) << i)))
                continue;
            sets << quoted(entity.properties[i].columnName()) + QStringLiteral(" = ?");
            bindings << StoreValueCodec::toStore(entity.properties[i].type, model->m_values[i]);
        }
        bindings << QVariant(model->m_persistentId);
        QSqlQuery query(m_db);
        if (!execute(query,
                     QStringLiteral("UPDATE ") + quoted(entity.tableName()) + QStringLiteral(" SET ")
                         + sets.join(QLatin1Char(',')) + QStringLiteral(" WHERE Z_PK = ?"),
                     bindings, failure))
            return false;
    }
    return true;
}

void ModelContext::save()
{
    if (!hasChanges())
        return;
    if (!m_allowsSave)
        throw PersistenceError(kDomain, 0, QStringLiteral("The store does not allow saving"));

    std::vector<PersistentModel*> assigned;
    Failure failure;
    bool ok = m_db.transaction();
    if (!ok)
        failure = {m_db.lastError().text(), m_db.lastError().nativeErrorCode().toLongLong()};
    else
        ok = writePending(failure, assigned);
    if (ok && !m_db.commit()) {
        failure = {m_db.lastError().text(), m_db.lastError().nativeErrorCode().toLongLong()};
        ok = false;
    }
    if (!ok) {
        m_db.rollback();
        for (auto* model : assigned)
            model->m_persistentId = 0;
        throw PersistenceError(kDomain, failure.code, QStringLiteral("Could not save the store: ") + failure.text);
    }

    for (auto& model : m_inserted) {
        model->m_changedFields = 0;
        remember(model->entitySchema(), model);
    }
    for (auto& model : m_updated)
        model->m_changedFields = 0;
    for (auto& model : m_deleted) {
        m_identityMap[&model->entitySchema()].remove(model->m_persistentId);
        model->m_changedFields = 0;
        model->m_context = nullptr;
    }
    m_inserted.clear();
    m_updated.clear();
    m_updatedSet.clear();
    m_deleted.clear();
    emit didSave();
}

void ModelContext::remember(const EntitySchema& entity, const std::shared_ptr<PersistentModel>& model)
{
    auto& map = m_identityMap[&entity];
    map.insert(model->m_persistentId, model);
    if (++m_rememberedSinceSweep >= 4096) {
        m_rememberedSinceSweep = 0;
        for (auto& perEntity : m_identityMap)
            perEntity.removeIf([](const auto& it) { return it.value().expired(); });
    }
}

std::shared_ptr<PersistentModel> ModelContext::materialize(const EntitySchema& entity, const QSqlQuery& query,
                                                           const QHash<qint64, std::shared_ptr<PersistentModel>>& unsaved)
{
    const qint64 pk = query.value(0).toLongLong();
    if (auto pending = unsaved.value(pk))
        return pending;
    if (auto existing = m_identityMap.value(&entity).value(pk).lock())
        return existing;

    auto model = entity.makeEmpty();
    for (size_t i = 0; i < entity.properties.size(); ++i) {
        const PropertyDescription& p = entity.properties[i];
        QVariant v = StoreValueCodec::fromStore(p.type, query.value(int(i) + 1));
        if (!v.isValid() && !p.optional)
            v = p.makeDefault();
        model->m_values[i] = std::move(v);
    }
    model->m_persistentId = pk;
    model->m_context = this;
    remember(entity, model);
    return model;
}

void ModelContext::beginPendingView(std::vector<PersistentModel*>& assigned)
{
    // Unsaved changes are written inside a savepoint so that the store answers with
    // them; endPendingView() rolls them back.
    QSqlQuery query(m_db);
    Failure failure;
    if (!execute(query, QStringLiteral("SAVEPOINT ") + kFetchSavepoint, {}, failure))
        throw PersistenceError(kDomain, failure.code, QStringLiteral("Could not fetch: ") + failure.text);
    if (!writePending(failure, assigned)) {
        endPendingView(assigned);
        throw PersistenceError(kDomain, failure.code, QStringLiteral("Could not fetch: ") + failure.text);
    }
}

void ModelContext::endPendingView(const std::vector<PersistentModel*>& assigned)
{
    QSqlQuery query(m_db);
    query.exec(QStringLiteral("ROLLBACK TO ") + kFetchSavepoint);
    query.exec(QStringLiteral("RELEASE ") + kFetchSavepoint);
    for (auto* model : assigned)
        model->m_persistentId = 0;
}

std::vector<std::shared_ptr<PersistentModel>> ModelContext::fetch(const EntitySchema& entity,
                                                                  const FetchDescriptor& descriptor)
{
    const Predicate::Sql where = descriptor.predicate.toSql(entity);
    QString sql = QStringLiteral("SELECT ") + selectColumns(entity) + QStringLiteral(" FROM ")
        + quoted(entity.tableName()) + QStringLiteral(" WHERE ") + where.text;
    QVariantList bindings = where.bindings;
    appendOrderAndLimit(entity, descriptor, sql, bindings);

    const bool pending = hasChanges();
    std::vector<PersistentModel*> assigned;
    if (pending)
        beginPendingView(assigned);
    QHash<qint64, std::shared_ptr<PersistentModel>> unsaved;
    for (const auto& model : m_inserted) {
        if (&model->entitySchema() == &entity)
            unsaved.insert(model->m_persistentId, model);
    }

    std::vector<std::shared_ptr<PersistentModel>> result;
    Failure failure;
    bool ok;
    {
        QSqlQuery query(m_db);
        query.setForwardOnly(true);
        ok = execute(query, sql, bindings, failure);
        while (ok && query.next())
            result.push_back(materialize(entity, query, unsaved));
    }
    if (pending)
        endPendingView(assigned);
    if (!ok)
        throw PersistenceError(kDomain, failure.code, QStringLiteral("Could not fetch: ") + failure.text);
    return result;
}

qint64 ModelContext::fetchCount(const EntitySchema& entity, const FetchDescriptor& descriptor)
{
    const Predicate::Sql where = descriptor.predicate.toSql(entity);
    QString sql = QStringLiteral("SELECT COUNT(*) FROM ") + quoted(entity.tableName()) + QStringLiteral(" WHERE ")
        + where.text;
    const bool pending = hasChanges();
    std::vector<PersistentModel*> assigned;
    if (pending)
        beginPendingView(assigned);
    Failure failure;
    qint64 count = 0;
    bool ok;
    {
        QSqlQuery query(m_db);
        query.setForwardOnly(true);
        ok = execute(query, sql, where.bindings, failure) && query.next();
        if (ok)
            count = query.value(0).toLongLong();
    }
    if (pending)
        endPendingView(assigned);
    if (!ok)
        throw PersistenceError(kDomain, failure.code, QStringLiteral("Could not count: ") + failure.text);
    // A limit and offset apply to the count as they would to a fetch.
    count = std::max<qint64>(0, count - std::max(0, descriptor.fetchOffset));
    if (descriptor.fetchLimit)
        count = std::min<qint64>(count, std::max(0, *descriptor.fetchLimit));
    return count;
}

ModelContext::Sums ModelContext::sum(const EntitySchema& entity, const Predicate& predicate, const QStringList& fields)
{
    const Predicate::Sql where = predicate.toSql(entity);
    QString sql = QStringLiteral("SELECT COUNT(*)");
    for (const QString& field : fields)
        sql += QStringLiteral(", COALESCE(SUM(") + quoted(namedProperty(entity, field).columnName()) + QStringLiteral("), 0)");
    sql += QStringLiteral(" FROM ") + quoted(entity.tableName()) + QStringLiteral(" WHERE ") + where.text;

    const bool pending = hasChanges();
    std::vector<PersistentModel*> assigned;
    if (pending)
        beginPendingView(assigned);
    Failure failure;
    Sums result;
    bool ok;
    {
        QSqlQuery query(m_db);
        query.setForwardOnly(true);
        ok = execute(query, sql, where.bindings, failure) && query.next();
        if (ok) {
            result.count = query.value(0).toLongLong();
            for (int i = 0; i < fields.size(); ++i)
                result.sums.push_back(query.value(i + 1).toLongLong());
        }
    }
    if (pending)
        endPendingView(assigned);
    if (!ok)
        throw PersistenceError(kDomain, failure.code, QStringLiteral("Could not sum: ") + failure.text);
    return result;
}

std::vector<QVariantList> ModelContext::fetchValues(const EntitySchema& entity, const FetchDescriptor& descriptor,
                                                    const QStringList& fields)
{
    const Predicate::Sql where = descriptor.predicate.toSql(entity);
    std::vector<FieldType> types;
    QStringList columns;
    for (const QString& field : fields) {
        const PropertyDescription& property = namedProperty(entity, field);
        types.push_back(property.type);
        columns << quoted(property.columnName());
    }
    QString sql = QStringLiteral("SELECT ") + (columns.isEmpty() ? QStringLiteral("Z_PK") : columns.join(QLatin1Char(',')))
        + QStringLiteral(" FROM ") + quoted(entity.tableName()) + QStringLiteral(" WHERE ") + where.text;
    QVariantList bindings = where.bindings;
    appendOrderAndLimit(entity, descriptor, sql, bindings);

    const bool pending = hasChanges();
    std::vector<PersistentModel*> assigned;
    if (pending)
        beginPendingView(assigned);
    std::vector<QVariantList> rows;
    Failure failure;
    bool ok;
    {
        QSqlQuery query(m_db);
        query.setForwardOnly(true);
        ok = execute(query, sql, bindings, failure);
        while (ok && query.next()) {
            QVariantList row;
            row.reserve(fields.size());
            for (int i = 0; i < fields.size(); ++i)
                row << StoreValueCodec::fromStore(types[size_t(i)], query.value(i));
            rows.push_back(std::move(row));
        }
    }
    if (pending)
        endPendingView(assigned);
    if (!ok)
        throw PersistenceError(kDomain, failure.code, QStringLiteral("Could not fetch: ") + failure.text);
    return rows;
}
