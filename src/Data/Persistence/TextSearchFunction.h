#pragma once

struct sqlite3;

// Registers the SQL function murmelo_contains(haystack, needle) on a connection: 1
// when the text haystack contains needle ignoring letter case (Unicode case folding),
// 0 otherwise or when either is NULL. The needle is plain text: no wildcards.
bool registerTextSearchFunction(sqlite3* db);
