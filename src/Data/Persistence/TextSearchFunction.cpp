#include "Data/Persistence/TextSearchFunction.h"

#include <QString>

#include <sqlite3.h>

#include <algorithm>

namespace {

struct Needle {
    QString text;
    QByteArray lowerAscii;
    bool ascii = true;
};

inline unsigned char asciiLower(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

bool containsAsciiIgnoringCase(const unsigned char* hay, int hayLength, const QByteArray& needle)
{
    const int n = needle.size();
    if (n > hayLength)
        return false;
    const auto* pattern = reinterpret_cast<const unsigned char*>(needle.constData());
    const unsigned char first = pattern[0];
    const unsigned char firstUpper = (first >= 'a' && first <= 'z') ? first - ('a' - 'A') : first;
    const int last = hayLength - n;
    for (int i = 0; i <= last; ++i) {
        const unsigned char h = hay[i];
        if (h != first && h != firstUpper)
            continue;
        int j = 1;
        while (j < n && asciiLower(hay[i + j]) == pattern[j])
            ++j;
        if (j == n)
            return true;
    }
    return false;
}

void containsFunction(sqlite3_context* context, int, sqlite3_value** argv)
{
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
        sqlite3_result_int(context, 0);
        return;
    }
    const auto* hay = sqlite3_value_text(argv[0]);
    const int hayLength = sqlite3_value_bytes(argv[0]);

    Needle local;
    auto* needle = static_cast<Needle*>(sqlite3_get_auxdata(context, 1));
    if (!needle) {
        const auto* raw = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
        const int length = sqlite3_value_bytes(argv[1]);
        const QByteArray bytes(raw, length);
        local.text = QString::fromUtf8(bytes);
        local.ascii = std::all_of(bytes.begin(), bytes.end(), [](char c) { return (unsigned char)c < 0x80; });
        local.lowerAscii = bytes.toLower();
        // SQLite keeps the parsed needle for the following rows of the statement.
        sqlite3_set_auxdata(context, 1, new Needle(local), [](void* p) { delete static_cast<Needle*>(p); });
        needle = &local;
    }
    if (needle->text.isEmpty()) {
        sqlite3_result_int(context, 1);
        return;
    }
    if (needle->ascii) {
        if (containsAsciiIgnoringCase(hay, hayLength, needle->lowerAscii)) {
            sqlite3_result_int(context, 1);
            return;
        }
        const bool hayAscii = std::all_of(hay, hay + hayLength, [](unsigned char c) { return c < 0x80; });
        if (hayAscii) {
            sqlite3_result_int(context, 0);
            return;
        }
    }
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(hay), hayLength);
    sqlite3_result_int(context, text.contains(needle->text, Qt::CaseInsensitive) ? 1 : 0);
}

} // namespace

bool registerTextSearchFunction(sqlite3* db)
{
    return sqlite3_create_function_v2(db, "murmelo_contains", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                      &containsFunction, nullptr, nullptr, nullptr)
        == SQLITE_OK;
}
