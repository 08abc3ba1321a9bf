#pragma once

#include <QString>

struct sqlite3;

// Direct, read-only access to an SQLite file through the C interface, used to look
// into a legacy store before it is taken over.
namespace SQLiteHelper {

// Opens the file read-only (it is never created). Throws PersistenceError with the
// domain "SQLiteHelper" and SQLite's result code (0 when no handle came back).
sqlite3* open(const QString& path);
// True when the database has a table of exactly this name (byte-exact comparison).
bool tableExists(sqlite3* db, const QString& name);
void close(sqlite3* db);

} // namespace SQLiteHelper
