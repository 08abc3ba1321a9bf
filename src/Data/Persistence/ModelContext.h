#pragma once

#include "Data/Persistence/EntitySchema.h"
#include "Data/Persistence/FetchDescriptor.h"
#include "Data/Persistence/PersistentModel.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QSqlDatabase>

#include <memory>
#include <vector>

class QSqlQuery;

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

    bool hasChanges() const;
    // Writes every pending insert, delete and assignment in one transaction. On failure
    // nothing is written, the pending changes stay, and PersistenceError is thrown.
    void save();

    std::vector<std::shared_ptr<PersistentModel>> fetch(const EntitySchema& entity, const FetchDescriptor& descriptor = {});
    qint64 fetchCount(const EntitySchema& entity, const FetchDescriptor& descriptor = {});

    // The number of matching objects and the sum of each named integer field over them
    // (0 over none), computed in the store without loading the objects.
    struct Sums {
        qint64 count = 0;
        std::vector<qint64> sums;
    };
    Sums sum(const EntitySchema& entity, const Predicate& predicate, const QStringList& fields);
    // The values of the named fields of each matching object, in the descriptor's order,
    // decoded as the objects' own fields would be; no object is created.
    std::vector<QVariantList> fetchValues(const EntitySchema& entity, const FetchDescriptor& descriptor,
                                          const QStringList& fields);

    template <class T>
    std::vector<std::shared_ptr<T>> fetch(const FetchDescriptor& descriptor = {})
    {
        std::vector<std::shared_ptr<T>> out;
        for (auto& model : fetch(T::schemaMetadata(), descriptor))
            out.push_back(std::static_pointer_cast<T>(model));
        return out;
    }
    template <class T>
    qint64 fetchCount(const FetchDescriptor& descriptor = {})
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
    bool execute(QSqlQuery& query, const QString& sql, const QVariantList& bindings, Failure& failure);
    std::shared_ptr<PersistentModel> materialize(const EntitySchema& entity, const QSqlQuery& query,
                                                 const QHash<qint64, std::shared_ptr<PersistentModel>>& unsaved);
    void remember(const EntitySchema& entity, const std::shared_ptr<PersistentModel>& model);
    void beginPendingView(std::vector<PersistentModel*>& assigned);
    void endPendingView(const std::vector<PersistentModel*>& assigned);

    QSqlDatabase m_db;
    Schema m_schema;
    bool m_allowsSave;

    QHash<const EntitySchema*, QHash<qint64, std::weak_ptr<PersistentModel>>> m_identityMap;
    int m_rememberedSinceSweep = 0;

    std::vector<std::shared_ptr<PersistentModel>> m_inserted;
    std::vector<std::shared_ptr<PersistentModel>> m_updated;
    std::vector<std::shared_ptr<PersistentModel>> m_deleted;
    QSet<const PersistentModel*> m_updatedSet;
};
