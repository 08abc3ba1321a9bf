#pragma once

#include <QString>

struct sqlite3;

// Registers the SQL function murmelo_contains(haystack, needle) on a connection: 1
// when the text haystack contains needle ignoring letter case (Unicode case folding),
// 0 otherwise or when either is NULL. The needle is plain text: no wildcards.
bool registerTextSearchFunction(sqlite3* db);

// The form a text takes in the store's search index: every character replaced by its
// simple case folding (the folding murmelo_contains compares under), so the text keeps
// its length and a text that contains a needle ignoring case holds the folded needle
// verbatim. The SQL function murmelo_fold(text), registered with the one above, gives
// the same; NULL stays NULL.
QString foldForSearchIndex(const QString& text);
