/*
 * Asks an SQLite file whether it holds a given table. The handle from open() belongs to the
 * caller, who must give it to close(), also after tableExists() returned false.
 */
#include "Data/Repository/SQLiteHelper.h"

#include "Data/Persistence/PersistenceError.h"

#include <sqlite3.h>

namespace SQLiteHelper {

sqlite3* open(const QString& path)
{
    sqlite3* db = nullptr;
    const QByteArray utf8 = path.toUtf8();
    const int rc = sqlite3_open_v2(utf8.constData(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails; it has to be closed before
        // the throw or it leaks.
        if (db)
            sqlite3_close(db);
        throw PersistenceError(QStringLiteral("SQLiteHelper"), rc,
                               QStringLiteral("SQLiteHelper error %1").arg(rc));
    }
    if (!db)
        throw PersistenceError(QStringLiteral("SQLiteHelper"), 0, QStringLiteral("SQLiteHelper error 0"));
    return db;
}

bool tableExists(sqlite3* db, const QString& name)
{
    sqlite3_stmt* statement = nullptr;
    bool exists = false;
    if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=? LIMIT 1", -1, &statement,
                           nullptr)
        == SQLITE_OK) {
        const QByteArray utf8 = name.toUtf8();
        // SQLITE_STATIC makes SQLite keep the pointer without copying, so utf8 must live through
        // the step.
        sqlite3_bind_text(statement, 1, utf8.constData(), -1, SQLITE_STATIC);
        exists = sqlite3_step(statement) == SQLITE_ROW;
    }
    // Does nothing on null, which is what a failed prepare leaves.
    sqlite3_finalize(statement);
    return exists;
}

void close(sqlite3* db)
{
    sqlite3_close(db);
}

} // namespace SQLiteHelper
