#pragma once

#include "Data/Persistence/EntitySchema.h"
#include "Data/Persistence/FetchDescriptor.h"
#include "Data/Persistence/PersistentModel.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QSqlDatabase>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

class QSqlQuery;
class StoreRow;

// The working set over one store: hands out one object per stored record (an identity
// map), tracks inserted, deleted and assigned objects, and writes them all in one
// transaction on save(). Fetches and counts see unsaved changes as well (they run
// inside a savepoint that is rolled back).
//
// Runs on the thread that owns the container (the main thread). Fetches, counts and
// save throw PersistenceError; insert and remove never fail.
class ModelContext : public QObject {
    Q_OBJECT

public:
    ModelContext(QSqlDatabase database, const Schema& schema, bool allowsSave, QObject* parent = nullptr);
    ~ModelContext() override;

    const Schema& schema() const { return m_schema; }

    // Adds a new object; it reaches the store with the next save. An object that
    // already belongs to a context, or was deleted, is left alone.
    void insert(const std::shared_ptr<PersistentModel>& model);
    // Deletes an object of this context; the row goes with the next save. An object
    // inserted and not yet saved is simply dropped.
    void remove(const std::shared_ptr<PersistentModel>& model);

    // Deletes every object of entity that matches predicate (all of them for an
    // empty predicate), unsaved inserts included, through remove(): each object
    // the identity map hands out is marked deleted and announced once with
    // modelDeleted. The rows go with the next save. Returns how many objects
    // were deleted. Throws PersistenceError when the fetch fails (nothing is
    // deleted then).
    qint64 removeAll(const EntitySchema& entity, const Predicate& predicate = {});
    template <class T> qint64 removeAll(const Predicate& predicate = {})
    {
        return removeAll(T::schemaMetadata(), predicate);
    }

    // Takes back a remove() not yet saved (after a failed save, say): the object is
    // part of the context again as before, and modelInserted() announces it.
    void undoRemove(const std::shared_ptr<PersistentModel>& model);

    bool hasChanges() const;
    // Where a save does its share of merging the search index's segments
    // (SearchIndex::mergePagesForSave): inside its own transaction, or owed
    // and done later by mergeOwedSearchIndex(), so that a writer that saves
    // long texts spreads the work over more, shorter stretches.
    enum class IndexMerge { inSave, owed };
    // Writes every pending insert, delete and assignment in one transaction. On failure
    // nothing is written, the pending changes stay, and PersistenceError is thrown.
    void save(IndexMerge indexMerge = IndexMerge::inSave);
    // Whether saves left merging of the search index owed.
    bool owesSearchIndexMerge() const { return !m_owedMergePages.isEmpty(); }
    // Does up to maximumPages of the owed merging of each entity's index, in a
    // transaction of its own. What a failure leaves undone stays owed; it is
    // only upkeep, so nothing is thrown: false tells the caller to stop
    // asking for now.
    bool mergeOwedSearchIndex(int maximumPages = SearchIndex::maximumMergePagesPerSave);

    std::vector<std::shared_ptr<PersistentModel>> fetch(
        const EntitySchema& entity, const FetchDescriptor& descriptor = {});
    qint64 fetchCount(const EntitySchema& entity, const FetchDescriptor& descriptor = {});

    // One row of fetchRows(): its key in the store, or, for an object inserted and not
    // yet saved, that object (key 0); and the values of the fields asked for, in order.
    struct Row {
        qint64 key = 0;
        std::shared_ptr<PersistentModel> unsaved;
        std::vector<QVariant> values;
    };
    // The rows fetch() would return, without building their objects: for long lists
    // that show only a few objects at a time (object() builds one when it is needed).
    std::vector<Row> fetchRows(
        const EntitySchema& entity, const FetchDescriptor& descriptor, const QStringList& fields = {});
    // A fetchRows() read made ready to run on another connection to the same store
    // (a read connection on a worker thread): the statement, its bound values and
    // the types of the fields asked for. Building it throws PersistenceError for
    // an unknown field.
    struct RowsQuery {
        QString sql;
        QVariantList bindings;
        std::vector<FieldType> types;
    };
    RowsQuery rowsQuery(
        const EntitySchema& entity, const FetchDescriptor& descriptor, const QStringList& fields = {}) const;
    // Runs a rowsQuery() on db, on the thread that opened it: the stored rows only
    // (keys and values; no context's unsaved changes). Throws PersistenceError.
    static std::vector<Row> fetchRowsOn(QSqlDatabase& db, const RowsQuery& query);
    // The store file the context reads and writes.
    QString storePath() const { return m_db.databaseName(); }
    // The object of a row key (nullptr when no such row is stored). An object this
    // context already holds is returned as it is, unsaved changes included.
    std::shared_ptr<PersistentModel> object(const EntitySchema& entity, qint64 key);
    std::shared_ptr<PersistentModel> object(const EntitySchema& entity, const Row& row)
    {
        return row.unsaved ? row.unsaved : object(entity, row.key);
    }
    // The number of matching objects and the sum of each named integer field over them
    // (0 over none), computed in the store without loading the objects.
    struct Sums {
        qint64 count = 0;
        std::vector<qint64> sums;
    };
    Sums sum(const EntitySchema& entity, const Predicate& predicate, const QStringList& fields);
    // The values of the named fields of each matching object, in the descriptor's order,
    // decoded as the objects' own fields would be; no object is created. With
    // sizedFields, each row ends with one more value (qint64): the stored size in bytes
    // of those fields together (a text counts its UTF-8 bytes, an absent value none),
    // what reading them would read. Each value is read to be measured.
    std::vector<QVariantList> fetchValues(const EntitySchema& entity, const FetchDescriptor& descriptor,
        const QStringList& fields, const QStringList& sizedFields = {});
    // A fetchValues() read made ready to run on another connection (see
    // rowsQuery()), and that read run on db: the stored rows only.
    struct ValuesQuery {
        QString sql;
        QVariantList bindings;
        std::vector<FieldType> types;
        bool sized = false;
    };
    static ValuesQuery valuesQuery(const EntitySchema& entity, const FetchDescriptor& descriptor,
        const QStringList& fields, const QStringList& sizedFields = {});
    static std::vector<QVariantList> fetchValuesOn(QSqlDatabase& db, const ValuesQuery& query);
    // The distinct values of a field over the matching objects, each with the number of
    // objects holding it, in the order of each value's first holder in a fetch without
    // sort; decoded as the objects' own field would be; no object is created.
    struct ValueCount {
        QVariant value;
        qint64 count = 0;
    };
    std::vector<ValueCount> countValues(const EntitySchema& entity, const Predicate& predicate, const QString& field);

    template <class T> std::vector<std::shared_ptr<T>> fetch(const FetchDescriptor& descriptor = {})
    {
        std::vector<std::shared_ptr<T>> out;
        for (auto& model : fetch(T::schemaMetadata(), descriptor))
            out.push_back(std::static_pointer_cast<T>(model));
        return out;
    }
    template <class T> qint64 fetchCount(const FetchDescriptor& descriptor = {})
    {
        return fetchCount(T::schemaMetadata(), descriptor);
    }

signals:
    void modelInserted(PersistentModel* model);
    void modelDeleted(PersistentModel* model);
    // After a successful save.
    void didSave();

private:
    friend class PersistentModel;
    void noteChanged(PersistentModel* model);

    struct Failure {
        QString text;
        qint64 code = 0;
    };
    bool writePending(Failure& failure, std::vector<PersistentModel*>& assigned);
    // Keeps the search index in step with the rows just written, in the same
    // transaction; indexedCharacters is the length of the indexed text written.
    bool writeSearchIndex(const EntitySchema& entity, const QList<qint64>& removed, const QList<qint64>& written,
        qsizetype indexedCharacters, Failure& failure);
    static bool execute(QSqlQuery& query, const QString& sql, const QVariantList& bindings, Failure& failure);
    std::shared_ptr<PersistentModel> materialize(const EntitySchema& entity, const StoreRow& row,
        const QHash<qint64, std::shared_ptr<PersistentModel>>& unsaved);
    void remember(const EntitySchema& entity, const std::shared_ptr<PersistentModel>& model);
    static QString selectSql(const EntitySchema& entity, const FetchDescriptor& descriptor, const QString& columns,
        QVariantList& bindings);
    void beginPendingView(std::vector<PersistentModel*>& assigned);
    void endPendingView(const std::vector<PersistentModel*>& assigned);
    // Runs a read over the store as it stands with the unsaved changes written
    // (they are rolled back afterwards), handing each row to onRow; a failure
    // throws, its text after failurePrefix.
    void readRows(const QString& sql, const QVariantList& bindings, const QString& failurePrefix,
        const std::function<void(const StoreRow&)>& onRow);
    // The same over the store as saved, without the unsaved changes.
    void readSavedRows(const QString& sql, const QVariantList& bindings, const QString& failurePrefix,
        const std::function<void(const StoreRow&)>& onRow);
    // The inserted, unsaved models of entity by the keys a read gives them.
    QHash<qint64, std::shared_ptr<PersistentModel>> unsavedByKey(const EntitySchema& entity) const;

    QSqlDatabase m_db;
    Schema m_schema;
    bool m_allowsSave;

    QHash<const EntitySchema*, QHash<qint64, std::weak_ptr<PersistentModel>>> m_identityMap;
    int m_rememberedSinceSweep = 0;

    std::vector<std::shared_ptr<PersistentModel>> m_inserted;
    std::vector<std::shared_ptr<PersistentModel>> m_updated;
    std::vector<std::shared_ptr<PersistentModel>> m_deleted;
    QSet<const PersistentModel*> m_updatedSet;
    // Pages of index merging the current save leaves owed (IndexMerge::owed),
    // and those owed by saves before, per entity.
    bool m_owingMerge = false;
    QHash<const EntitySchema*, int> m_savingMergePages;
    QHash<const EntitySchema*, int> m_owedMergePages;
};
