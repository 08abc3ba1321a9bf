#pragma once

#include "Data/Persistence/EntitySchema.h"

#include <QVariant>

// How field values are written into and read from SQLite columns:
// UUIDs as 16-byte blobs, dates as seconds since 2001-01-01 00:00:00 UTC (REAL),
// Booleans as 0/1, lists of texts as JSON arrays, everything else as is.
namespace StoreValueCodec {

QString columnType(FieldType type);
// The SQL value of an in-memory value; absent gives a null QVariant of the right type.
QVariant toStore(FieldType type, const QVariant& value);
// The in-memory value of a column value; a NULL gives an invalid QVariant.
QVariant fromStore(FieldType type, const QVariant& stored);

} // namespace StoreValueCodec
