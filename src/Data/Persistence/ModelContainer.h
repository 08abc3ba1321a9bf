#pragma once

#include "Data/Persistence/EntitySchema.h"

#include <QFuture>
#include <QString>

#include <memory>

class ModelContext;
class WalCheckpointer;

// Where and how a store is kept.
struct ModelConfiguration {
    QString name;
    QString storePath;
    bool allowsSave = true;
};

// One open store file and its main context. Opening creates the file (mode 0600)
// when it is missing, switches it to write-ahead logging, creates the tables of the
// schema and upgrades tables written by earlier versions: missing columns are added
// and filled with their defaults, columns stored under an earlier name are renamed.
// Each container has its own database connection, so several stores can be open.
// The write-ahead log is copied back into the file, and cut back once the store
// has been idle after it grew, by a thread of the container's own
// (WalCheckpointer), never inside a save.
class ModelContainer {
public:
    // Throws PersistenceError when the file cannot be opened, is not a database, or
    // its tables cannot be brought to the schema.
    ModelContainer(const Schema& schema, const ModelConfiguration& configuration);
    ~ModelContainer();

    ModelContainer(const ModelContainer&) = delete;
    ModelContainer& operator=(const ModelContainer&) = delete;

    const Schema& schema() const { return m_schema; }
    const ModelConfiguration& configuration() const { return m_configuration; }
    ModelContext& mainContext() { return *m_mainContext; }
    // Checkpoints of the write-ahead log run so far, all off the thread that
    // commits.
    int checkpointsRun() const;
    // Whether a writer that saves without pause should leave the store a
    // moment: the log has grown faster than it is copied back, and a copy of
    // all of it is under way (WalCheckpointer::isCatchingUp).
    bool isLogCatchingUp() const;
    // Finishes once isLogCatchingUp() no longer holds.
    QFuture<void> whenLogCaughtUp();

private:
    void upgradeSchema();

    Schema m_schema;
    ModelConfiguration m_configuration;
    QString m_connectionName;
    std::unique_ptr<ModelContext> m_mainContext;
    std::unique_ptr<WalCheckpointer> m_checkpointer;
};
