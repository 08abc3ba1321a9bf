#include "Data/Persistence/ModelContainer.h"

#include "Data/Persistence/FetchDescriptor.h"
#include "Data/Persistence/ModelContext.h"
#include "Data/Persistence/PersistenceError.h"
#include "Data/Persistence/StoreValueCodec.h"
#include "Data/Persistence/TextSearchFunction.h"
#include "Data/Persistence/WalCheckpointer.h"

#include <QAtomicInteger>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

#include <sqlite3.h>

namespace {

const QString kDomain = QStringLiteral("ModelContainer");

QString quoted(const QString& identifier)
{
    return QLatin1Char('"') + identifier + QLatin1Char('"');
}

[[noreturn]] void fail(const QSqlError& error, const QString& what)
{
    throw PersistenceError(kDomain, error.nativeErrorCode().toLongLong(), what + QStringLiteral(": ") + error.text());
}

void run(QSqlDatabase& db, const QString& sql, const QVariantList& bindings = {})
{
    QSqlQuery query(db);
    if (!query.prepare(sql))
        fail(query.lastError(), QStringLiteral("Could not prepare the store"));
    for (int i = 0; i < bindings.size(); ++i)
        query.bindValue(i, bindings[i]);
    if (!query.exec())
        fail(query.lastError(), QStringLiteral("Could not prepare the store"));
}

QStringList columnsOf(QSqlDatabase& db, const QString& table)
{
    QSqlQuery query(db);
    query.prepare(QStringLiteral("SELECT name FROM pragma_table_info(?)"));
    query.bindValue(0, table);
    if (!query.exec())
        fail(query.lastError(), QStringLiteral("Could not read the store layout"));
    QStringList columns;
    while (query.next())
        columns << query.value(0).toString().toUpper();
    return columns;
}

bool tableExists(QSqlDatabase& db, const QString& table)
{
    QSqlQuery query(db);
    query.prepare(QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?"));
    query.bindValue(0, table);
    if (!query.exec())
        fail(query.lastError(), QStringLiteral("Could not read the store"));
    return query.next();
}

void fillDefault(QSqlDatabase& db, const QString& table, const PropertyDescription& p)
{
    if (p.optional)
        return;
    const QString column = quoted(p.columnName());
    if (p.type == FieldType::Uuid) {
        // Every row gets an identifier of its own.
        QSqlQuery rows(db);
        if (!rows.exec(QStringLiteral("SELECT Z_PK FROM ") + quoted(table) + QStringLiteral(" WHERE ") + column
                       + QStringLiteral(" IS NULL")))
            fail(rows.lastError(), QStringLiteral("Could not upgrade the store"));
        QList<qint64> keys;
        while (rows.next())
            keys << rows.value(0).toLongLong();
        for (qint64 key : keys)
            run(db, QStringLiteral("UPDATE ") + quoted(table) + QStringLiteral(" SET ") + column
                    + QStringLiteral(" = ? WHERE Z_PK = ?"),
                {StoreValueCodec::toStore(p.type, p.makeDefault()), QVariant(key)});
        return;
    }
    run(db, QStringLiteral("UPDATE ") + quoted(table) + QStringLiteral(" SET ") + column + QStringLiteral(" = ? WHERE ")
            + column + QStringLiteral(" IS NULL"),
        {StoreValueCodec::toStore(p.type, p.makeDefault())});
}

qint64 rowCount(QSqlDatabase& db, const QString& table)
{
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("SELECT COUNT(*) FROM ") + quoted(table)) || !query.next())
        fail(query.lastError(), QStringLiteral("Could not read the store"));
    return query.value(0).toLongLong();
}

// Row statistics let the planner drive a text search from the search index and
// walk the date index for a list sorted by date, rather than read an owner's rows
// and sort them. Sampled figures can be far off (an owner with half the rows read
// as a few hundred), so the analysis reads whole indexes; it is quick, as it reads
// no table rows, and runs only when the figures are missing or a table has since
// grown or shrunk by half.
void refreshPlannerStatistics(QSqlDatabase& db, const Schema& schema)
{
    const bool haveStatistics = tableExists(db, QStringLiteral("sqlite_stat1"));
    bool stale = false;
    for (const auto& entity : schema.entities) {
        const qint64 rows = rowCount(db, entity->tableName());
        if (rows == 0)
            continue;
        qint64 analysed = 0;
        if (haveStatistics) {
            QSqlQuery stat(db);
            stat.prepare(QStringLiteral("SELECT stat FROM sqlite_stat1 WHERE tbl = ? LIMIT 1"));
            stat.addBindValue(entity->tableName());
            if (stat.exec() && stat.next())
                analysed = stat.value(0).toString().section(QLatin1Char(' '), 0, 0).toLongLong();
        }
        if (analysed <= 0 || rows > 2 * analysed || 2 * rows < analysed) {
            stale = true;
            break;
        }
    }
    if (!stale)
        return;
    QSqlQuery analyze(db);
    analyze.exec(QStringLiteral("PRAGMA analysis_limit=0"));
    analyze.exec(QStringLiteral("ANALYZE")); // a store that cannot take it still opens
}

// The trigram index over the entity's textIndexed fields. The table lives in the
// file; the context writes it in the same transaction as the rows. An index that
// is missing, laid out for other fields or not in step with the table (another
// program wrote rows) is built anew.
void setUpSearchIndex(QSqlDatabase& db, const EntitySchema& entity)
{
    QStringList columns;
    for (const auto& p : entity.properties) {
        if (p.textIndexed)
            columns << p.columnName();
    }
    if (columns.isEmpty())
        return;
    const QString table = quoted(entity.tableName());
    const QString indexName = SearchIndex::tableName(entity);
    const QString index = QStringLiteral("main.") + quoted(indexName);

    bool exists = tableExists(db, indexName);
    if (exists && columnsOf(db, indexName) != columns) {
        run(db, QStringLiteral("DROP TABLE ") + index);
        exists = false;
    }
    if (!exists)
        run(db,
            QStringLiteral("CREATE VIRTUAL TABLE ") + index + QStringLiteral(" USING fts5(")
                + columns.join(QStringLiteral(", ")) + QStringLiteral(", tokenize = 'trigram case_sensitive 1')"));

    // Saves merge the index's segments a little at a time (ModelContext).
    run(db, QStringLiteral("INSERT INTO ") + index + QStringLiteral(" (") + quoted(indexName)
            + QStringLiteral(", rank) VALUES ('automerge', 0)"));

    QStringList quotedColumns;
    QStringList folded;
    for (const QString& column : columns) {
        quotedColumns << quoted(column);
        folded << QStringLiteral("murmelo_fold(") + quoted(column) + QLatin1Char(')');
    }
    const QString target
        = index + QStringLiteral(" (rowid, ") + quotedColumns.join(QLatin1Char(',')) + QLatin1Char(')');
    if (!exists || rowCount(db, indexName) != rowCount(db, entity.tableName())) {
        run(db, QStringLiteral("DELETE FROM ") + index);
        run(db,
            QStringLiteral("INSERT INTO ") + target + QStringLiteral(" SELECT Z_PK, ") + folded.join(QLatin1Char(','))
                + QStringLiteral(" FROM ") + table);
    }
}

} // namespace

ModelContainer::ModelContainer(const Schema& schema, const ModelConfiguration& configuration)
    : m_schema(schema)
    , m_configuration(configuration)
{
    static QAtomicInteger<quint64> counter;
    m_connectionName = QStringLiteral("murmelo-store-%1").arg(counter.fetchAndAddRelaxed(1) + 1);
    // SQLite keeps statistics of every allocation under one lock for the
    // whole process unless told otherwise before its first use: the store's
    // threads (this one, its read workers, its checkpointer) would wait for
    // each other's allocations. Once SQLite is in use the call is refused and
    // changes nothing.
    [[maybe_unused]] static const bool allocationStatisticsOff
        = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;

    const QString& path = configuration.storePath;
    if (!QFile::exists(path)) {
        // Create the file ourselves so that it is private to the user from the start;
        // SQLite gives its companion files the same mode.
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            throw PersistenceError(kDomain, SQLITE_CANTOPEN,
                                   QStringLiteral("Could not create the store file: ") + file.errorString());
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }

    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
        db.setDatabaseName(path);
        try {
            if (!db.open())
                fail(db.lastError(), QStringLiteral("Could not open the store"));
            const QVariant handle = db.driver()->handle();
            if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0
                || !registerTextSearchFunction(*static_cast<sqlite3* const*>(handle.constData())))
                throw PersistenceError(kDomain, 0, QStringLiteral("Could not set up the store connection"));

            QSqlQuery journal(db);
            if (!journal.exec(QStringLiteral("PRAGMA journal_mode=WAL")) || !journal.next())
                fail(journal.lastError(), QStringLiteral("Could not open the store"));
            if (journal.value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0)
                throw PersistenceError(kDomain, 0, QStringLiteral("Could not switch the store to write-ahead logging"));
            journal.finish();
            run(db, QStringLiteral("PRAGMA synchronous=NORMAL"));
            run(db, QStringLiteral("PRAGMA busy_timeout=5000"));
            // Reads of a large history go through the memory map instead of copies into
            // the page cache.
            run(db, QStringLiteral("PRAGMA mmap_size=268435456"));
            // Sorts and temporary tables stay in memory: on disk, each query that
            // needs one would create and delete a file, and wait on the file
            // system's journal while another thread syncs the store.
            run(db, QStringLiteral("PRAGMA temp_store=MEMORY"));

            if (!db.transaction())
                fail(db.lastError(), QStringLiteral("Could not open the store"));
            try {
                for (const EntitySchema* entity : schema.entities) {
                    const QString table = entity->tableName();
                    if (!tableExists(db, table)) {
                        QStringList columns{QStringLiteral("Z_PK INTEGER PRIMARY KEY AUTOINCREMENT")};
                        for (const auto& p : entity->properties)
                            columns << quoted(p.columnName()) + QLatin1Char(' ') + StoreValueCodec::columnType(p.type);
                        run(db, QStringLiteral("CREATE TABLE ") + quoted(table) + QStringLiteral(" (")
                                + columns.join(QStringLiteral(", ")) + QLatin1Char(')'));
                    } else {
                        QStringList existing = columnsOf(db, table);
                        if (!existing.contains(QStringLiteral("Z_PK")))
                            throw PersistenceError(kDomain, 0,
                                                   QStringLiteral("The store's table %1 has an unknown layout").arg(table));
                        for (const auto& p : entity->properties) {
                            const QString column = p.columnName();
                            const QString earlier = p.originalName.isEmpty()
                                ? QString()
                                : PropertyDescription::columnNameFor(p.originalName);
                            const bool hasEarlier = !earlier.isEmpty() && existing.contains(earlier);
                            if (!existing.contains(column)) {
                                if (hasEarlier) {
                                    run(db, QStringLiteral("ALTER TABLE ") + quoted(table)
                                            + QStringLiteral(" RENAME COLUMN ") + quoted(earlier) + QStringLiteral(" TO ")
                                            + quoted(column));
                                    existing.removeAll(earlier);
                                } else {
                                    run(db, QStringLiteral("ALTER TABLE ") + quoted(table) + QStringLiteral(" ADD COLUMN ")
                                            + quoted(column) + QLatin1Char(' ') + StoreValueCodec::columnType(p.type));
                                }
                                existing << column;
                            } else if (hasEarlier) {
                                // Both names present: values still under the earlier one move over.
                                run(db, QStringLiteral("UPDATE ") + quoted(table) + QStringLiteral(" SET ") + quoted(column)
                                        + QStringLiteral(" = ") + quoted(earlier) + QStringLiteral(" WHERE ") + quoted(column)
                                        + QStringLiteral(" IS NULL AND ") + quoted(earlier) + QStringLiteral(" IS NOT NULL"));
                            }
                            fillDefault(db, table, p);
                        }
                    }
                    for (const QStringList& index : entity->indexes) {
                        QStringList parts;
                        QStringList nameParts{table};
                        for (const QString& field : index) {
                            const bool descending = field.endsWith(QLatin1String(" DESC"));
                            const QString name = descending ? field.chopped(5) : field;
                            const QString column = PropertyDescription::columnNameFor(name);
                            parts << quoted(column) + (descending ? QStringLiteral(" DESC") : QString());
                            nameParts << column;
                        }
                        run(db, QStringLiteral("CREATE INDEX IF NOT EXISTS ") + quoted(nameParts.join(QLatin1Char('_')))
                                + QStringLiteral(" ON ") + quoted(table) + QStringLiteral(" (")
                                + parts.join(QLatin1Char(',')) + QLatin1Char(')'));
                    }
                    setUpSearchIndex(db, *entity);
                }
                if (!db.commit())
                    fail(db.lastError(), QStringLiteral("Could not open the store"));
                refreshPlannerStatistics(db, m_schema);
            } catch (...) {
                db.rollback();
                throw;
            }
        } catch (...) {
            db.close();
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(m_connectionName);
            throw;
        }
        m_mainContext = std::make_unique<ModelContext>(db, m_schema, configuration.allowsSave);
        m_checkpointer = std::make_unique<WalCheckpointer>(
            *static_cast<sqlite3* const*>(db.driver()->handle().constData()), path);
    }
}

ModelContainer::~ModelContainer()
{
    m_checkpointer.reset();
    m_mainContext.reset();
    {
        QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(m_connectionName);
}

int ModelContainer::checkpointsRun() const
{
    return m_checkpointer->checkpointsRun();
}

bool ModelContainer::isLogCatchingUp() const
{
    return m_checkpointer && m_checkpointer->isCatchingUp();
}

QFuture<void> ModelContainer::whenLogCaughtUp()
{
    return m_checkpointer ? m_checkpointer->whenCaughtUp() : QtFuture::makeReadyFuture();
}
