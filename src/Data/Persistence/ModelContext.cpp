/*
 * Keeps model objects in memory in step with their rows in an SQLite store. Inserts, changes and
 * removals only collect in three lists until save() writes them in one transaction. A fetch made
 * meanwhile writes the same lists inside a savepoint, reads, and rolls back, so its answer
 * includes unsaved work without storing it. Both paths go through writePending(), which hands out
 * row keys, so a failed save and an ended savepoint must each set those keys back to 0. An
 * identity map of weak references makes a row that is read twice give the same object while that
 * object lives.
 */
#include "Data/Persistence/ModelContext.h"

#include "Data/Persistence/FetchDescriptor.h"
#include "Data/Persistence/PersistenceError.h"
#include "Data/Persistence/StoreValueCodec.h"

#include <QScopeGuard>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>

#include <sqlite3.h>

#include <algorithm>

namespace {

const QString kDomain = QStringLiteral("ModelContext");
// Opened by beginPendingView() and undone by endPendingView(), which must name the same savepoint.
const QString kFetchSavepoint = QStringLiteral("murmelo_pending_view");

// The identifier goes in unchanged, so it must not contain a double quote itself.
QString quoted(const QString& identifier)
{
    return QLatin1Char('"') + identifier + QLatin1Char('"');
}

// Throws for a field the entity lacks, so a caller's field name reaches the SQL text only by way
// of the schema's own column name. The reference points into the entity and lives as long as it
// does.
const PropertyDescription& namedProperty(const EntitySchema& entity, const QString& field)
{
    const int index = entity.indexOf(field);
    if (index < 0)
        throw PersistenceError(kDomain, 0, QStringLiteral("Unknown field of %1").arg(entity.entityName));
    return entity.properties[size_t(index)];
}

// Puts the key at column 0 and property i at column i + 1, the layout materialize() reads by
// position.
QString selectColumns(const EntitySchema& entity)
{
    QStringList columns {QStringLiteral("Z_PK")};
    for (const auto& p : entity.properties)
        columns << quoted(p.columnName());
    return columns.join(QLatin1Char(','));
}

// A statement run on the connection's SQLite handle itself: for rows of many
// columns, QSqlQuery's binding and its cache of every read row cost more than
// the store's own work. Values are bound as the Qt driver binds them, so that
// what is stored and compared is the same.
class DirectStatement {
public:
    // A statement that does not compile is not reported here: the code is kept, and the first
    // run() fails with it.
    DirectStatement(sqlite3* db, const QString& sql)
        : m_db(db)
    {
        const QByteArray text = sql.toUtf8();
        m_prepared = sqlite3_prepare_v2(db, text.constData(), int(text.size()), &m_statement, nullptr);
    }
    // Finalizing a null statement, as left by a failed prepare, does nothing.
    ~DirectStatement() { sqlite3_finalize(m_statement); }
    DirectStatement(const DirectStatement&) = delete;
    DirectStatement& operator=(const DirectStatement&) = delete;

    // Binds the values (the first at 1) and steps the statement to its end,
    // handing each row to onRow.
    bool run(const QVariantList& values, const std::function<void(const StoreRow&)>& onRow = {});
    // The last failure's SQLite result code and message.
    int errorCode() const { return m_errorCode; }
    const QString& errorText() const { return m_errorText; }

private:
    // Returns an SQLite result code. Positions start at 1, as SQLite counts them.
    int bind(int position, const QVariant& value);
    // The message belongs to the connection and not to the statement, so it has to be copied
    // before anything else is called on that connection. Returning false lets a caller fail and
    // leave in one expression.
    bool fail(int code)
    {
        m_errorCode = code;
        m_errorText = QString::fromUtf8(sqlite3_errmsg(m_db));
        return false;
    }

    sqlite3* m_db;
    sqlite3_stmt* m_statement = nullptr;
    int m_prepared = SQLITE_OK;
    int m_errorCode = SQLITE_OK;
    QString m_errorText;
};

} // namespace

// One row of a statement being stepped, its values as the Qt driver gives
// them, so that what a read makes of them is the same.
class StoreRow {
public:
    // Borrows the statement without owning it. A row is good only until the handler returns,
    // because the next step replaces its columns; the values handed out are deep copies and may be
    // kept.
    explicit StoreRow(sqlite3_stmt* statement)
        : m_statement(statement)
    {
    }
    QVariant value(int column) const
    {
        switch (sqlite3_column_type(m_statement, column)) {
        case SQLITE_BLOB:
            // SQLite gives a null pointer for a blob of no bytes, which makes a null QByteArray
            // here.
            return QVariant(QByteArray(static_cast<const char*>(sqlite3_column_blob(m_statement, column)),
                sqlite3_column_bytes(m_statement, column)));
        case SQLITE_INTEGER:
            return QVariant(qint64(sqlite3_column_int64(m_statement, column)));
        case SQLITE_FLOAT:
            return QVariant(sqlite3_column_double(m_statement, column));
        case SQLITE_NULL:
            // A null string variant is still a valid variant: isNull() holds, and toLongLong()
            // gives 0.
            return QVariant(QMetaType::fromType<QString>());
        default:
            // Both calls ask for UTF-16, so whichever is evaluated first converts the value and
            // the other agrees with it. The length comes in bytes: 10 bytes make 5 QChars.
            return QVariant(QString(reinterpret_cast<const QChar*>(sqlite3_column_text16(m_statement, column)),
                sqlite3_column_bytes16(m_statement, column) / qsizetype(sizeof(QChar))));
        }
    }

private:
    sqlite3_stmt* m_statement;
};

namespace {

// May be called again and again on one prepared statement, which is how writePending() writes many
// rows. When onRow throws, the statement is left in mid-step and the destructor ends it.
bool DirectStatement::run(const QVariantList& values, const std::function<void(const StoreRow&)>& onRow)
{
    if (m_prepared != SQLITE_OK)
        return fail(m_prepared);
    sqlite3_reset(m_statement);
    // A reset keeps the old bindings; clearing them makes a parameter that gets no value null
    // instead of the previous run's value.
    sqlite3_clear_bindings(m_statement);
    for (int i = 0; i < values.size(); ++i) {
        const int bound = bind(i + 1, values[i]);
        if (bound != SQLITE_OK)
            return fail(bound);
    }
    int stepped;
    while ((stepped = sqlite3_step(m_statement)) == SQLITE_ROW) {
        // Without a handler the rows are stepped over and dropped.
        if (onRow)
            onRow(StoreRow(m_statement));
    }
    // Reset at once: a statement left stepping holds a read of the store.
    sqlite3_reset(m_statement);
    // The reset repeats the error of a failed step, so the connection's message still describes
    // that failure when fail() reads it.
    if (stepped != SQLITE_DONE)
        return fail(stepped);
    return true;
}

int DirectStatement::bind(int position, const QVariant& value)
{
    const int type = value.userType();
    // In Qt 6 QVariant::isNull() does not look into a string or byte array it holds, so those two
    // are asked themselves. A null QString is stored as NULL, an empty but non-null one as empty
    // text.
    if (value.isNull() || (type == QMetaType::QString && static_cast<const QString*>(value.constData())->isNull())
        || (type == QMetaType::QByteArray && static_cast<const QByteArray*>(value.constData())->isNull()))
        return sqlite3_bind_null(m_statement, position);
    switch (type) {
    case QMetaType::QByteArray: {
        const auto* bytes = static_cast<const QByteArray*>(value.constData());
        // SQLITE_TRANSIENT makes SQLite copy the bytes during the call. The last branch depends on
        // this too, since its text is a local that is gone before the statement is stepped.
        return sqlite3_bind_blob(m_statement, position, bytes->constData(), int(bytes->size()), SQLITE_TRANSIENT);
    }
    case QMetaType::Int:
    case QMetaType::Bool:
        return sqlite3_bind_int(m_statement, position, value.toInt());
    case QMetaType::Double:
        return sqlite3_bind_double(m_statement, position, value.toDouble());
    // Unsigned values take the 64-bit path because the upper half of their range does not fit an
    // int: 3000000000 would turn negative.
    case QMetaType::UInt:
    case QMetaType::LongLong:
        return sqlite3_bind_int64(m_statement, position, value.toLongLong());
    case QMetaType::QString: {
        const auto* text = static_cast<const QString*>(value.constData());
        // The length is in bytes, two for each QChar, so a text of 5 is bound with 10.
        return sqlite3_bind_text16(
            m_statement, position, text->utf16(), int(text->size() * sizeof(QChar)), SQLITE_TRANSIENT);
    }
    // Every type without a case of its own is stored as text, unsigned 64-bit integers included.
    // Dates and times keep their milliseconds.
    default: {
        const QString text = type == QMetaType::QDateTime ? value.toDateTime().toString(Qt::ISODateWithMs)
            : type == QMetaType::QTime                    ? value.toTime().toString(QStringLiteral("hh:mm:ss.zzz"))
                                                          : value.toString();
        return sqlite3_bind_text16(
            m_statement, position, text.utf16(), int(text.size() * sizeof(QChar)), SQLITE_TRANSIENT);
    }
    }
}

// The driver's handle is a variant that holds the sqlite3 pointer, so its data is read as a
// pointer to that pointer. The connection must be open and use Qt's SQLite driver; it keeps
// ownership, so the handle must not be closed or outlive it.
sqlite3* handleOf(const QSqlDatabase& db)
{
    return *static_cast<sqlite3* const*>(db.driver()->handle().constData());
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
        // An expired entry belongs to an object that is already gone and needs nothing.
        for (auto& weak : map) {
            if (auto model = weak.lock())
                model->m_context = nullptr;
        }
    }
    // Unsaved inserts enter the identity map only in save(), so the loop above misses them.
    // Whatever is still pending is dropped here without being written.
    for (auto* list : {&m_inserted, &m_updated, &m_deleted}) {
        for (auto& model : *list)
            model->m_context = nullptr;
    }
}

// Takes only a fresh object: one that is null, already in a context, removed, or has a key is
// ignored without a signal. The list's strong reference keeps the object alive until it is saved,
// and its key stays 0 until then.
void ModelContext::insert(const std::shared_ptr<PersistentModel>& model)
{
    if (!model || model->m_context || model->m_deleted || model->m_persistentId != 0)
        return;
    model->m_context = this;
    m_inserted.push_back(model);
    emit modelInserted(model.get());
}

// A second call for the same object does nothing, since the deleted flag is already set. An
// earlier change may stay in the update list; writePending() passes over it while the flag is set.
void ModelContext::remove(const std::shared_ptr<PersistentModel>& model)
{
    if (!model || model->m_context != this || model->m_deleted)
        return;
    model->m_deleted = true;
    auto inserted = std::find(m_inserted.begin(), m_inserted.end(), model);
    if (inserted != m_inserted.end()) {
        // An object that was never stored has no row to delete, so it just leaves the list. The
        // null context and key 0 it is left with are what undoRemove() recognizes it by.
        m_inserted.erase(inserted);
        model->m_context = nullptr;
    } else {
        m_deleted.push_back(model);
    }
    emit modelDeleted(model.get());
}

// Goes through objects and not one DELETE, so each object is marked, each removal is signalled and
// each can be undone. The fetch sees unsaved work: pending inserts that match are dropped too, and
// objects already removed are not counted again.
qint64 ModelContext::removeAll(const EntitySchema& entity, const Predicate& predicate)
{
    FetchDescriptor descriptor;
    descriptor.predicate = predicate;
    const auto matches = fetch(entity, descriptor);
    for (const auto& model : matches)
        remove(model);
    return qint64(matches.size());
}

// Works only until the removal is saved. After that the object is in no list, has no context and
// keeps its old key, so neither branch applies and it stays deleted. A change noted before the
// removal is still listed and is written by the next save.
void ModelContext::undoRemove(const std::shared_ptr<PersistentModel>& model)
{
    if (!model || !model->m_deleted)
        return;
    auto deleted = std::find(m_deleted.begin(), m_deleted.end(), model);
    if (deleted != m_deleted.end()) {
        // The row is still in the store, so leaving the list is enough to keep it.
        m_deleted.erase(deleted);
    } else if (model->m_context == nullptr && model->m_persistentId == 0) {
        // An unsaved insert that remove() dropped: it is pending again.
        model->m_context = this;
        m_inserted.push_back(model);
    } else {
        return;
    }
    model->m_deleted = false;
    emit modelInserted(model.get());
}

bool ModelContext::hasChanges() const
{
    return !m_inserted.empty() || !m_updated.empty() || !m_deleted.empty();
}

// An object with key 0 needs no entry, because its INSERT writes every field anyway. The set makes
// repeated changes cheap and keeps an object from being listed twice.
void ModelContext::noteChanged(PersistentModel* model)
{
    if (model->m_persistentId == 0 || model->m_deleted || m_updatedSet.contains(model))
        return;
    // Turns the raw pointer into a shared one by way of the identity map, so a changed object
    // stays alive until save() even if everyone else lets go of it. An object that is not the
    // map's own for its key is not tracked.
    auto strong = m_identityMap.value(&model->entitySchema()).value(model->m_persistentId).lock();
    if (strong.get() != model)
        return;
    m_updatedSet.insert(model);
    m_updated.push_back(std::move(strong));
}

// Binds by position from 0, in the order of the marks. Failure is reported by false and not by
// throwing, so that callers can roll back before they raise an error.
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

namespace {

// The entity's columns in the search index, in schema order (none: no index).
QStringList indexedColumns(const EntitySchema& entity)
{
    QStringList columns;
    for (const auto& p : entity.properties) {
        if (p.textIndexed)
            columns << p.columnName();
    }
    return columns;
}

// Bit i of changedFields stands for property i, which limits an entity to 64 properties. With
// property 2 indexed and fields 1 and 2 changed, the mask is 6, and 6 & 4 is not zero, so the row
// must be indexed anew.
bool touchesIndex(const EntitySchema& entity, quint64 changedFields)
{
    for (size_t i = 0; i < entity.properties.size(); ++i) {
        if (entity.properties[i].textIndexed && (changedFields & (quint64(1) << i)))
            return true;
    }
    return false;
}

} // namespace

// The rows in written must already be in the entity's table, because their text is read back from
// there and not from the objects. An entity without indexed fields, or with nothing to remove or
// write, returns at once and runs no merge.
bool ModelContext::writeSearchIndex(const EntitySchema& entity, const QList<qint64>& removed,
    const QList<qint64>& written, qsizetype indexedCharacters, Failure& failure)
{
    const QStringList columns = indexedColumns(entity);
    if (columns.isEmpty() || (removed.isEmpty() && written.isEmpty()))
        return true;
    const QString index = quoted(SearchIndex::tableName(entity));
    QStringList quotedColumns;
    QStringList folded;
    for (const QString& column : columns) {
        quotedColumns << quoted(column);
        // The index holds the text as murmelo_fold() returns it, so that SQL function must be
        // registered on this connection.
        folded << QStringLiteral("murmelo_fold(") + quoted(column) + QLatin1Char(')');
    }
    // In batches: each statement on the index flushes it once, so rows go many at a time.
    constexpr qsizetype batch = 500;
    // 1200 keys make three statements, of 500, 500 and 200 rows; no keys make none. The first
    // failure ends the run and leaves the undoing to the caller's transaction or savepoint.
    const auto inBatches = [&](const QList<qint64>& keys, const QString& head, const QString& tail) {
        for (qsizetype from = 0; from < keys.size(); from += batch) {
            const QList<qint64> part = keys.mid(from, batch);
            QStringList marks;
            QVariantList bindings;
            for (qint64 key : part) {
                marks << QStringLiteral("?");
                bindings << QVariant(key);
            }
            QSqlQuery query(m_db);
            if (!execute(query, head + marks.join(QLatin1Char(',')) + tail, bindings, failure))
                return false;
        }
        return true;
    };
    const int mergePages = SearchIndex::mergePagesForSave(indexedCharacters);
    // When the merge is owed, its pages are only tallied here; save() adds them to the debt once
    // the commit has succeeded.
    if (m_owingMerge) {
        m_savingMergePages[&entity] += mergePages;
    } else {
        QSqlQuery merging(m_db);
        // Naming the index itself as a column makes this an FTS5 command and not a new entry; rank
        // carries the number of pages to merge.
        const QString merge = QStringLiteral("INSERT INTO %1 (%1, rank) VALUES ('merge', %2)");
        if (!execute(merging, merge.arg(index).arg(mergePages), {}, failure))
            return false;
    }
    // Removal has to come first: a changed row is in both lists under one rowid, and its new entry
    // would clash with the old one, or be deleted again if the order were reversed.
    return inBatches(removed, QStringLiteral("DELETE FROM ") + index + QStringLiteral(" WHERE rowid IN ("),
               QStringLiteral(")"))
        && inBatches(written,
            QStringLiteral("INSERT INTO ") + index + QStringLiteral(" (rowid, ") + quotedColumns.join(QLatin1Char(','))
                + QStringLiteral(") SELECT Z_PK, ") + folded.join(QLatin1Char(',')) + QStringLiteral(" FROM ")
                + quoted(entity.tableName()) + QStringLiteral(" WHERE Z_PK IN ("),
            QStringLiteral(")"));
}

// Must run inside a transaction or savepoint, since a failure leaves part of the work written. The
// pending lists and change masks are left as they are, so the same changes can be written for one
// fetch after another and then by save(). The objects given a key are added to assigned, also on
// failure, so that the caller can take the keys back.
bool ModelContext::writePending(Failure& failure, std::vector<PersistentModel*>& assigned)
{
    // Rows whose search-index entries go (deleted or re-indexed) and are written anew.
    QHash<const EntitySchema*, QList<qint64>> removedFromIndex;
    QHash<const EntitySchema*, QList<qint64>> writtenToIndex;
    // The characters of the indexed fields written, which set the save's share
    // of the index's merging.
    QHash<const EntitySchema*, qsizetype> indexedCharacters;
    // Counts all indexed fields of the object even if just one changed, because its index entry is
    // rewritten whole. Texts of 20 and 300 characters add 320.
    const auto noteIndexedText = [&indexedCharacters](const EntitySchema& entity, const PersistentModel& model) {
        qsizetype characters = 0;
        for (size_t i = 0; i < entity.properties.size(); ++i) {
            if (entity.properties[i].textIndexed && model.m_values[i].typeId() == QMetaType::QString)
                characters += model.m_values[i].toString().size();
        }
        indexedCharacters[&entity] += characters;
    };
    sqlite3* const handle = handleOf(m_db);
    const auto failed = [&failure](const DirectStatement& statement) {
        failure = {statement.errorText(), statement.errorCode()};
        return false;
    };
    // Statements are held by shared pointer because they cannot be copied, while a QHash needs
    // values that can.
    QHash<const EntitySchema*, std::shared_ptr<DirectStatement>> deletes;
    for (const auto& model : m_deleted) {
        if (model->m_persistentId == 0)
            continue;
        const EntitySchema& entity = model->entitySchema();
        auto& statement = deletes[&entity];
        if (!statement)
            statement = std::make_shared<DirectStatement>(
                handle, QStringLiteral("DELETE FROM ") + quoted(entity.tableName()) + QStringLiteral(" WHERE Z_PK = ?"));
        if (!statement->run({QVariant(model->m_persistentId)}))
            return failed(*statement);
        removedFromIndex[&entity] << model->m_persistentId;
    }

    // Inserts, one prepared statement per entity.
    QHash<const EntitySchema*, std::shared_ptr<DirectStatement>> inserts;
    QVariantList values;
    for (const auto& model : m_inserted) {
        const EntitySchema& entity = model->entitySchema();
        auto& statement = inserts[&entity];
        if (!statement) {
            QStringList columns;
            QStringList marks;
            for (const auto& p : entity.properties) {
                columns << quoted(p.columnName());
                marks << QStringLiteral("?");
            }
            statement = std::make_shared<DirectStatement>(handle,
                QStringLiteral("INSERT INTO ") + quoted(entity.tableName()) + QStringLiteral(" (")
                    + columns.join(QLatin1Char(',')) + QStringLiteral(") VALUES (") + marks.join(QLatin1Char(','))
                    + QLatin1Char(')'));
        }
        // The values follow the property order that the column list was built in.
        values.clear();
        for (size_t i = 0; i < entity.properties.size(); ++i)
            values << StoreValueCodec::toStore(entity.properties[i].type, model->m_values[i]);
        if (!statement->run(values))
            return failed(*statement);
        // The statement leaves Z_PK out, so SQLite picks it. It must be read before the next
        // insert on this connection, those into the search index included, which is one reason the
        // index is written last.
        model->m_persistentId = sqlite3_last_insert_rowid(handle);
        assigned.push_back(model.get());
        writtenToIndex[&entity] << model->m_persistentId;
        noteIndexedText(entity, *model);
    }

    // Updates, one prepared statement per entity and set of assigned fields:
    // a batch of records given the same fields shares one.
    QHash<QPair<const EntitySchema*, quint64>, std::shared_ptr<DirectStatement>> updates;
    for (const auto& model : m_updated) {
        // The object may have been removed after it was changed; its DELETE has already run.
        if (model->m_deleted || model->m_changedFields == 0)
            continue;
        const EntitySchema& entity = model->entitySchema();
        // Three objects with fields 1 and 4 changed all have mask 2 + 16 = 18 and reuse one UPDATE
        // with two SET terms. A different mask needs different text and so its own statement.
        auto& statement = updates[qMakePair(&entity, model->m_changedFields)];
        if (!statement) {
            QStringList sets;
            for (size_t i = 0; i < entity.properties.size(); ++i) {
                if (model->m_changedFields & (quint64(1) << i))
                    sets << quoted(entity.properties[i].columnName()) + QStringLiteral(" = ?");
            }
            statement = std::make_shared<DirectStatement>(handle,
                QStringLiteral("UPDATE ") + quoted(entity.tableName()) + QStringLiteral(" SET ")
                    + sets.join(QLatin1Char(',')) + QStringLiteral(" WHERE Z_PK = ?"));
        }
        values.clear();
        // Walks the bits in the same order as the SET list, so each value meets its column; the
        // key comes last, for the WHERE clause.
        for (size_t i = 0; i < entity.properties.size(); ++i) {
            if (model->m_changedFields & (quint64(1) << i))
                values << StoreValueCodec::toStore(entity.properties[i].type, model->m_values[i]);
        }
        values << QVariant(model->m_persistentId);
        if (!statement->run(values))
            return failed(*statement);
        // An index entry is replaced, never edited, so the key goes on both lists. Changes to
        // other fields leave the index alone.
        if (touchesIndex(entity, model->m_changedFields)) {
            removedFromIndex[&entity] << model->m_persistentId;
            writtenToIndex[&entity] << model->m_persistentId;
            noteIndexedText(entity, *model);
        }
    }
    // Runs after all table writes, because the index entries are selected from the tables.
    for (const EntitySchema* entity : m_schema.entities) {
        if (!writeSearchIndex(*entity, removedFromIndex.value(entity), writtenToIndex.value(entity),
                indexedCharacters.value(entity), failure))
            return false;
    }
    return true;
}

// Stores all pending changes or none. On failure the lists and change masks are untouched and the
// new keys are taken back, so the same save can be tried again. With nothing pending it returns
// without emitting didSave, even for a store that does not allow saving.
void ModelContext::save(IndexMerge indexMerge)
{
    if (!hasChanges())
        return;
    if (!m_allowsSave)
        throw PersistenceError(kDomain, 0, QStringLiteral("The store does not allow saving"));

    std::vector<PersistentModel*> assigned;
    Failure failure;
    m_owingMerge = indexMerge == IndexMerge::owed;
    // Clears what a failed save may have left behind, so that its pages are not added to this
    // one's.
    m_savingMergePages.clear();
    bool ok = m_db.transaction();
    if (!ok)
        failure = {m_db.lastError().text(), m_db.lastError().nativeErrorCode().toLongLong()};
    else
        ok = writePending(failure, assigned);
    // Reset before anything can throw: the pending view of a fetch also runs writePending(), and
    // its merges must not be tallied as owed.
    m_owingMerge = false;
    if (ok && !m_db.commit()) {
        failure = {m_db.lastError().text(), m_db.lastError().nativeErrorCode().toLongLong()};
        ok = false;
    }
    if (!ok) {
        m_db.rollback();
        // The rollback removed these rows. A key left in place would make the objects look stored,
        // and noteChanged() would then look for them in the identity map.
        for (auto* model : assigned)
            model->m_persistentId = 0;
        throw PersistenceError(kDomain, failure.code, QStringLiteral("Could not save the store: ") + failure.text);
    }

    // Owed no more than a few saves' worth: FTS5's own merge when the index
    // has too many segments stays the backstop.
    for (auto it = m_savingMergePages.cbegin(); it != m_savingMergePages.cend(); ++it) {
        // If the maximum for one save is M, a debt of 3M plus 2M is held at 4M. A failed save
        // never gets here and so adds nothing.
        int& owed = m_owedMergePages[it.key()];
        owed = std::min(owed + it.value(), 4 * SearchIndex::maximumMergePagesPerSave);
    }
    m_savingMergePages.clear();

    // From here on the key is final, so the object can be found by it.
    for (auto& model : m_inserted) {
        model->m_changedFields = 0;
        remember(model->entitySchema(), model);
    }
    for (auto& model : m_updated)
        model->m_changedFields = 0;
    for (auto& model : m_deleted) {
        // Forgetting the key keeps object() from handing out an object whose row is gone. The
        // deleted flag and the key stay on the object, which keeps insert() from taking it again.
        m_identityMap[&model->entitySchema()].remove(model->m_persistentId);
        model->m_changedFields = 0;
        model->m_context = nullptr;
    }
    m_inserted.clear();
    m_updated.clear();
    m_updatedSet.clear();
    m_deleted.clear();
    // Emitted last, when the lists are empty, so a receiver finds no pending changes and may fetch
    // or save itself.
    emit didSave();
}

// Works off the debt in small steps, one statement for each index that owes. With 100 pages owed
// and at most 30 a call, four calls merge 30, 30, 30 and 10. True means that no statement failed,
// not that the debt is paid; on failure the index at hand and those after it keep theirs.
bool ModelContext::mergeOwedSearchIndex(int maximumPages)
{
    for (auto it = m_owedMergePages.begin(); it != m_owedMergePages.end();) {
        // A maximum of 0 or less still merges one page, so repeated calls always come to an end.
        const int pages = std::min(it.value(), std::max(1, maximumPages));
        QSqlQuery merging(m_db);
        Failure failure;
        const QString index = quoted(SearchIndex::tableName(*it.key()));
        // One statement outside any transaction: a transaction of its own.
        if (!execute(merging, QStringLiteral("INSERT INTO %1 (%1, rank) VALUES ('merge', %2)").arg(index).arg(pages),
                {}, failure))
            return false;
        it.value() -= pages;
        // Erasing returns the next entry, so the loop header must not advance the iterator itself.
        it = it.value() > 0 ? std::next(it) : m_owedMergePages.erase(it);
    }
    return true;
}

// The map holds weak references and so keeps no object alive. Entries of dead objects are swept
// out on every 4096th call, which bounds the leftovers without scanning the map at each read.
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

std::shared_ptr<PersistentModel> ModelContext::materialize(
    const EntitySchema& entity, const StoreRow& row, const QHash<qint64, std::shared_ptr<PersistentModel>>& unsaved)
{
    const qint64 pk = row.value(0).toLongLong();
    // Unsaved inserts are in the store under passing keys and not in the identity map. Unless they
    // were looked up first, a second object would be built for the same record.
    if (auto pending = unsaved.value(pk))
        return pending;
    // The living object is returned as it is and the row is not decoded; its unsaved changes were
    // written before the read, so the query has already taken them into account.
    if (auto existing = m_identityMap.value(&entity).value(pk).lock())
        return existing;

    auto model = entity.makeEmpty();
    for (size_t i = 0; i < entity.properties.size(); ++i) {
        const PropertyDescription& p = entity.properties[i];
        QVariant v = StoreValueCodec::fromStore(p.type, row.value(int(i) + 1));
        // A required field without a usable stored value gets its default, while an optional one
        // stays invalid.
        if (!v.isValid() && !p.optional)
            v = p.makeDefault();
        // Written straight into the values with the change mask left alone, so loading an object
        // does not make it pending.
        model->m_values[i] = std::move(v);
    }
    model->m_persistentId = pk;
    model->m_context = this;
    remember(entity, model);
    return model;
}

// Keys handed out here hold only until endPendingView().
void ModelContext::beginPendingView(std::vector<PersistentModel*>& assigned)
{
    // Unsaved changes are written inside a savepoint so that the store answers with
    // them; endPendingView() rolls them back.
    QSqlQuery query(m_db);
    Failure failure;
    if (!execute(query, QStringLiteral("SAVEPOINT ") + kFetchSavepoint, {}, failure))
        throw PersistenceError(kDomain, failure.code, QStringLiteral("Could not fetch: ") + failure.text);
    // Cleans up after itself, because readRows() sets its guard only once this call has returned.
    // The failure was copied earlier, so the rollback cannot overwrite its message.
    if (!writePending(failure, assigned)) {
        endPendingView(assigned);
        throw PersistenceError(kDomain, failure.code, QStringLiteral("Could not fetch: ") + failure.text);
    }
}

// ROLLBACK TO undoes the writes but leaves the savepoint open; RELEASE then closes it, and ends
// the transaction that the savepoint began if there was none around it.
void ModelContext::endPendingView(const std::vector<PersistentModel*>& assigned)
{
    QSqlQuery query(m_db);
    query.exec(QStringLiteral("ROLLBACK TO ") + kFetchSavepoint);
    query.exec(QStringLiteral("RELEASE ") + kFetchSavepoint);
    // Back to 0, so that the objects count as unsaved and save() gives them their lasting keys.
    for (auto* model : assigned)
        model->m_persistentId = 0;
}

// While onRow runs, unsaved inserts carry passing keys, so whatever depends on those keys must be
// worked out inside the handler. The handler must not call readRows() again, which would insert
// the pending objects a second time.
void ModelContext::readRows(const QString& sql, const QVariantList& bindings, const QString& failurePrefix,
    const std::function<void(const StoreRow&)>& onRow)
{
    const bool pending = hasChanges();
    std::vector<PersistentModel*> assigned;
    if (pending)
        beginPendingView(assigned);
    // The pending view is rolled back also when a row's handler throws.
    auto rollBack = qScopeGuard([&] {
        if (pending)
            endPendingView(assigned);
    });
    // The statement lives and ends within this call, also when a handler throws, so no read is
    // open when the guard rolls back.
    readSavedRows(sql, bindings, failurePrefix, onRow);
}

void ModelContext::readSavedRows(const QString& sql, const QVariantList& bindings, const QString& failurePrefix,
    const std::function<void(const StoreRow&)>& onRow)
{
    // Stepped on the connection's handle itself: the Qt driver would copy
    // every column of every row into a cache of its own first.
    DirectStatement statement(handleOf(m_db), sql);
    if (!statement.run(bindings, onRow))
        throw PersistenceError(kDomain, statement.errorCode(), failurePrefix + statement.errorText());
}

// Makes sense only during a pending view. Outside it these objects all have key 0 and would fall
// into a single entry.
QHash<qint64, std::shared_ptr<PersistentModel>> ModelContext::unsavedByKey(const EntitySchema& entity) const
{
    QHash<qint64, std::shared_ptr<PersistentModel>> unsaved;
    for (const auto& model : m_inserted) {
        if (&model->entitySchema() == &entity)
            unsaved.insert(model->m_persistentId, model);
    }
    return unsaved;
}

// Replaces the contents of bindings with the values for the marks in the text, in order: those of
// the WHERE clause, then limit and offset. The given columns are put in as they stand and must
// already be quoted.
QString ModelContext::selectSql(
    const EntitySchema& entity, const FetchDescriptor& descriptor, const QString& columns, QVariantList& bindings)
{
    // With a limit, the rows are best walked in the sort's order until it is reached.
    const Predicate::Sql where = descriptor.predicate.toSql(entity,
        descriptor.fetchLimit && !descriptor.sortBy.empty() ? Predicate::IndexLookup::filter
                                                            : Predicate::IndexLookup::drive);
    QString sql = QStringLiteral("SELECT ") + columns + QStringLiteral(" FROM ") + quoted(entity.tableName())
        + QStringLiteral(" WHERE ") + where.text;
    QStringList order;
    bool lastAscending = true;
    for (const SortDescriptor& sort : descriptor.sortBy) {
        const int index = entity.indexOf(sort.field);
        if (index < 0)
            throw PersistenceError(kDomain, 0, QStringLiteral("Unknown sort field of %1").arg(entity.entityName));
        order << quoted(entity.properties[size_t(index)].columnName())
                + (sort.ascending ? QStringLiteral(" ASC") : QStringLiteral(" DESC"));
        // Only the last key's direction decides how ties run: sorting by one field descending
        // gives that column DESC, Z_PK DESC. As Z_PK is unique, the order is total, and pages cut
        // by limit and offset do not overlap while the rows stay the same.
        lastAscending = sort.ascending;
    }
    // Ties keep the order of insertion (reversed after a descending key, so that the
    // whole order can come from one index).
    order << (lastAscending ? QStringLiteral("Z_PK ASC") : QStringLiteral("Z_PK DESC"));
    sql += QStringLiteral(" ORDER BY ") + order.join(QLatin1Char(','));
    bindings = where.bindings;
    // SQLite takes OFFSET only after a LIMIT, so an offset alone is sent with limit -1, which
    // means no limit: skipping 20 rows becomes LIMIT -1 OFFSET 20. A limit of 0 or less gives no
    // rows, and a negative offset counts as 0.
    if (descriptor.fetchLimit || descriptor.fetchOffset > 0) {
        sql += QStringLiteral(" LIMIT ? OFFSET ?");
        bindings << QVariant(qint64(descriptor.fetchLimit ? std::max(0, *descriptor.fetchLimit) : -1))
                 << QVariant(qint64(std::max(0, descriptor.fetchOffset)));
    }
    return sql;
}

std::vector<std::shared_ptr<PersistentModel>> ModelContext::fetch(
    const EntitySchema& entity, const FetchDescriptor& descriptor)
{
    QVariantList bindings;
    const QString sql = selectSql(entity, descriptor, selectColumns(entity), bindings);
    std::vector<std::shared_ptr<PersistentModel>> result;
    std::optional<QHash<qint64, std::shared_ptr<PersistentModel>>> unsaved;
    readRows(sql, bindings, QStringLiteral("Could not fetch: "), [&](const StoreRow& row) {
        // Built at the first row and not before readRows(), because the unsaved objects get their
        // keys only once the pending view is open. A query without rows never builds it.
        if (!unsaved)
            unsaved = unsavedByKey(entity);
        result.push_back(materialize(entity, row, *unsaved));
    });
    return result;
}

// Reads nothing; the result carries the SQL, its bindings and the field types, which is all that
// fetchRowsOn() needs to run it on another connection.
ModelContext::RowsQuery ModelContext::rowsQuery(
    const EntitySchema& entity, const FetchDescriptor& descriptor, const QStringList& fields) const
{
    QStringList columns {QStringLiteral("Z_PK")};
    RowsQuery query;
    for (const QString& field : fields) {
        const PropertyDescription& property = namedProperty(entity, field);
        columns << quoted(property.columnName());
        query.types.push_back(property.type);
    }
    query.sql = selectSql(entity, descriptor, columns.join(QLatin1Char(',')), query.bindings);
    return query;
}

namespace {

// A row of Z_PK and the given fields, from a QSqlQuery or a StoreRow.
template <class Source> ModelContext::Row decodedRow(const Source& query, const std::vector<FieldType>& types)
{
    ModelContext::Row row;
    row.key = query.value(0).toLongLong();
    row.values.reserve(types.size());
    // Field i sits at column i + 1, behind the key. Unlike materialize(), this puts no default in
    // place of a missing value.
    for (size_t i = 0; i < types.size(); ++i)
        row.values.push_back(StoreValueCodec::fromStore(types[i], query.value(int(i) + 1)));
    return row;
}

} // namespace

// Reads chosen fields without building objects for stored rows, and does not look in the identity
// map.
std::vector<ModelContext::Row> ModelContext::fetchRows(
    const EntitySchema& entity, const FetchDescriptor& descriptor, const QStringList& fields)
{
    const RowsQuery prepared = rowsQuery(entity, descriptor, fields);
    std::vector<Row> rows;
    std::optional<QHash<qint64, std::shared_ptr<PersistentModel>>> unsaved;
    readRows(prepared.sql, prepared.bindings, QStringLiteral("Could not fetch: "), [&](const StoreRow& stored) {
        if (!unsaved)
            unsaved = unsavedByKey(entity);
        Row row = decodedRow(stored, prepared.types);
        if (auto model = unsaved->value(row.key)) {
            // The key read is void once the view is rolled back, so the row carries the object
            // itself and key 0 instead.
            row.unsaved = std::move(model);
            row.key = 0;
        }
        rows.push_back(std::move(row));
    });
    return rows;
}

// Opens no pending view, so a context's unsaved changes are not in the answer and unsaved stays
// empty in every row. Qt lets a connection be used only in the thread it belongs to, so db must be
// that of the calling thread.
std::vector<ModelContext::Row> ModelContext::fetchRowsOn(QSqlDatabase& db, const RowsQuery& prepared)
{
    std::vector<Row> rows;
    Failure failure;
    QSqlQuery query(db);
    // Spares the driver from caching rows that are never revisited.
    query.setForwardOnly(true);
    if (!execute(query, prepared.sql, prepared.bindings, failure))
        throw PersistenceError(kDomain, failure.code, QStringLiteral("Could not fetch: ") + failure.text);
    while (query.next())
        rows.push_back(decodedRow(query, prepared.types));
    // next() returns false at the end and on an error alike; without this check a broken read
    // would pass for a short result.
    if (query.lastError().isValid())
        throw PersistenceError(kDomain, query.lastError().nativeErrorCode().toLongLong(),
            QStringLiteral("Could not fetch: ") + query.lastError().text());
    return rows;
}

// Needs no pending view: unsaved inserts have no key to ask for, and changed objects are kept
// alive by the update list and so are found in the identity map. Returns null for a key of 0 or
// less and for one without a row.
std::shared_ptr<PersistentModel> ModelContext::object(const EntitySchema& entity, qint64 key)
{
    if (key <= 0)
        return nullptr;
    if (auto existing = m_identityMap.value(&entity).value(key).lock())
        return existing;
    std::shared_ptr<PersistentModel> model;
    readSavedRows(QStringLiteral("SELECT ") + selectColumns(entity) + QStringLiteral(" FROM ")
            + quoted(entity.tableName()) + QStringLiteral(" WHERE Z_PK = ?"),
        {QVariant(key)}, QStringLiteral("Could not fetch: "),
        [&](const StoreRow& row) { model = materialize(entity, row, {}); });
    return model;
}

// Counts all matches first and then cuts the number down: of 25 matches, offset 20 and limit 10
// leave 5, and offset 30 leaves 0. Sorting has no effect on it.
qint64 ModelContext::fetchCount(const EntitySchema& entity, const FetchDescriptor& descriptor)
{
    const Predicate::Sql where = descriptor.predicate.toSql(entity);
    const QString sql
        = QStringLiteral("SELECT COUNT(*) FROM ") + quoted(entity.tableName()) + QStringLiteral(" WHERE ") + where.text;
    qint64 count = 0;
    readRows(sql, where.bindings, QStringLiteral("Could not count: "),
        [&](const StoreRow& row) { count = row.value(0).toLongLong(); });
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
    // SUM gives NULL when there are no rows or only null values; COALESCE turns that into 0.
    for (const QString& field : fields)
        sql += QStringLiteral(", COALESCE(SUM(") + quoted(namedProperty(entity, field).columnName())
            + QStringLiteral("), 0)");
    sql += QStringLiteral(" FROM ") + quoted(entity.tableName()) + QStringLiteral(" WHERE ") + where.text;
    Sums result;
    // An aggregate without GROUP BY gives exactly one row, so the sums are filled once even when
    // nothing matches. They are in the order of fields and read as integers.
    readRows(sql, where.bindings, QStringLiteral("Could not sum: "), [&](const StoreRow& row) {
        result.count = row.value(0).toLongLong();
        for (int i = 0; i < fields.size(); ++i)
            result.sums.push_back(row.value(i + 1).toLongLong());
    });
    return result;
}

// The values come in the order they first appear by key: b, a, b under keys 1, 2, 3 gives b with
// 2, then a with 1. Rows where the field is NULL form one group of their own.
std::vector<ModelContext::ValueCount> ModelContext::countValues(
    const EntitySchema& entity, const Predicate& predicate, const QString& field)
{
    const PropertyDescription& property = namedProperty(entity, field);
    const QString column = quoted(property.columnName());
    const Predicate::Sql where = predicate.toSql(entity);
    const QString sql = QStringLiteral("SELECT ") + column + QStringLiteral(", COUNT(*), MIN(Z_PK) AS firstKey FROM ")
        + quoted(entity.tableName()) + QStringLiteral(" WHERE ") + where.text + QStringLiteral(" GROUP BY ") + column
        + QStringLiteral(" ORDER BY firstKey");
    std::vector<ValueCount> counts;
    readRows(sql, where.bindings, QStringLiteral("Could not count: "), [&](const StoreRow& row) {
        counts.push_back({StoreValueCodec::fromStore(property.type, row.value(0)), row.value(1).toLongLong()});
    });
    return counts;
}

// Selects no key in front, so field i is at column i, with the summed size, if asked for, after
// the last field.
ModelContext::ValuesQuery ModelContext::valuesQuery(const EntitySchema& entity, const FetchDescriptor& descriptor,
    const QStringList& fields, const QStringList& sizedFields)
{
    ValuesQuery query;
    QStringList columns;
    for (const QString& field : fields) {
        const PropertyDescription& property = namedProperty(entity, field);
        query.types.push_back(property.type);
        columns << quoted(property.columnName());
    }
    if (!sizedFields.isEmpty()) {
        // A text's LENGTH counts its characters; the length of its bytes is
        // read without decoding them. Each value is read whole, a blob too
        // (SQLite would otherwise take a blob's length from the row's header):
        // its pages are then in memory for a fetch of the same rows.
        QStringList sizes;
        for (const QString& field : sizedFields) {
            const PropertyDescription& property = namedProperty(entity, field);
            // In a UTF-8 store the text "é" counts 2 here, where a plain LENGTH would give 1. NULL
            // counts 0; without that, one missing value would make the whole sum NULL.
            sizes << QStringLiteral("COALESCE(LENGTH(CAST(") + quoted(property.columnName())
                    + QStringLiteral(" AS BLOB)), 0)");
        }
        // All sizes become one column: fields of 2 and 300 bytes give 302.
        columns << sizes.join(QLatin1Char('+'));
        query.sized = true;
    }
    // With neither fields nor sizes the key is selected just to keep the statement valid; each
    // match then gives an empty list.
    query.sql = selectSql(entity, descriptor,
        columns.isEmpty() ? QStringLiteral("Z_PK") : columns.join(QLatin1Char(',')), query.bindings);
    return query;
}

namespace {

// A row of a valuesQuery(): its fields decoded, then its size when asked for.
QVariantList decodedValues(const StoreRow& stored, const ModelContext::ValuesQuery& query)
{
    QVariantList row;
    row.reserve(qsizetype(query.types.size()) + (query.sized ? 1 : 0));
    for (size_t i = 0; i < query.types.size(); ++i)
        row << StoreValueCodec::fromStore(query.types[i], stored.value(int(i)));
    // With two fields the size is at column 2, right behind them.
    if (query.sized)
        row << QVariant(stored.value(int(query.types.size())).toLongLong());
    return row;
}

} // namespace

// Includes unsaved changes, but nothing in a row tells whether it came from an unsaved object.
std::vector<QVariantList> ModelContext::fetchValues(const EntitySchema& entity, const FetchDescriptor& descriptor,
    const QStringList& fields, const QStringList& sizedFields)
{
    const ValuesQuery query = valuesQuery(entity, descriptor, fields, sizedFields);
    std::vector<QVariantList> rows;
    readRows(query.sql, query.bindings, QStringLiteral("Could not fetch: "),
        [&](const StoreRow& stored) { rows.push_back(decodedValues(stored, query)); });
    return rows;
}

// Runs a prepared query on the connection given and, like fetchRowsOn(), without a context's
// unsaved changes. It steps the SQLite handle directly, so db must meet what handleOf() asks for.
std::vector<QVariantList> ModelContext::fetchValuesOn(QSqlDatabase& db, const ValuesQuery& query)
{
    std::vector<QVariantList> rows;
    DirectStatement statement(handleOf(db), query.sql);
    if (!statement.run(query.bindings, [&](const StoreRow& stored) { rows.push_back(decodedValues(stored, query)); }))
        throw PersistenceError(kDomain, statement.errorCode(), QStringLiteral("Could not fetch: ") + statement.errorText());
    return rows;
}
