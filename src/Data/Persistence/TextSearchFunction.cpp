#include "Data/Persistence/TextSearchFunction.h"

#include <QString>

#include <sqlite3.h>

#include <algorithm>
#include <cstring>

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
    const unsigned char lower = pattern[0];
    const unsigned char upper = (lower >= 'a' && lower <= 'z') ? lower - ('a' - 'A') : lower;
    // Candidates for the first character are found with memchr (vectorised), once for
    // each letter case, always advancing the nearer one.
    const unsigned char* const end = hay + (hayLength - n + 1);
    const auto next = [end](const unsigned char* from, unsigned char c) {
        return from < end ? static_cast<const unsigned char*>(std::memchr(from, c, size_t(end - from))) : nullptr;
    };
    const unsigned char* nextLower = next(hay, lower);
    const unsigned char* nextUpper = lower == upper ? nullptr : next(hay, upper);
    while (nextLower || nextUpper) {
        const bool takeLower = !nextUpper || (nextLower && nextLower < nextUpper);
        const unsigned char* candidate = takeLower ? nextLower : nextUpper;
        int j = 1;
        while (j < n && asciiLower(candidate[j]) == pattern[j])
            ++j;
        if (j == n)
            return true;
        if (takeLower)
            nextLower = next(candidate + 1, lower);
        else
            nextUpper = next(candidate + 1, upper);
    }
    return false;
}

// Whether the bytes hold the two-byte or three-byte UTF-8 sequence seq.
bool containsSequence(const unsigned char* hay, int hayLength, const char* seq, int seqLength)
{
    const unsigned char* p = hay;
    const unsigned char* const end = hay + hayLength;
    while (p < end) {
        p = static_cast<const unsigned char*>(std::memchr(p, static_cast<unsigned char>(seq[0]), size_t(end - p)));
        if (!p)
            return false;
        if (end - p >= seqLength && std::memcmp(p, seq, size_t(seqLength)) == 0)
            return true;
        ++p;
    }
    return false;
}

void containsFunction(sqlite3_context* context, int, sqlite3_value** argv)
{
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
        sqlite3_result_int(context, 0);
        return;
    }
    // The blob accessor hands out the stored UTF-8 bytes as they are; the text accessor
    // would copy each value to add a terminating NUL.
    const auto* hay = static_cast<const unsigned char*>(sqlite3_value_blob(argv[0]));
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
    if (!hay || hayLength == 0) {
        sqlite3_result_int(context, 0);
        return;
    }
    if (needle->ascii) {
        if (containsAsciiIgnoringCase(hay, hayLength, needle->lowerAscii)) {
            sqlite3_result_int(context, 1);
            return;
        }
        // Only two characters outside ASCII fold to ASCII letters: U+017F (long s) and
        // U+212A (Kelvin sign). Without them, no match in ASCII means no match at all.
        if (!containsSequence(hay, hayLength, "\xC5\xBF", 2) && !containsSequence(hay, hayLength, "\xE2\x84\xAA", 3)) {
            sqlite3_result_int(context, 0);
            return;
        }
    }
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(hay), hayLength);
    sqlite3_result_int(context, text.contains(needle->text, Qt::CaseInsensitive) ? 1 : 0);
}

void foldFunction(sqlite3_context* context, int, sqlite3_value** argv)
{
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(context);
        return;
    }
    const auto* bytes = static_cast<const char*>(sqlite3_value_blob(argv[0]));
    const int length = sqlite3_value_bytes(argv[0]);
    const QByteArray folded = foldForSearchIndex(QString::fromUtf8(bytes, length)).toUtf8();
    sqlite3_result_text(context, folded.constData(), int(folded.size()), SQLITE_TRANSIENT);
}

} // namespace

QString foldForSearchIndex(const QString& text)
{
    QString out = text;
    for (qsizetype i = 0; i < out.size(); ++i) {
        const QChar c = out.at(i);
        if (c.isHighSurrogate() && i + 1 < out.size() && out.at(i + 1).isLowSurrogate()) {
            const char32_t folded = QChar::toCaseFolded(QChar::surrogateToUcs4(c, out.at(i + 1)));
            if (QChar::requiresSurrogates(folded)) {
                out[i] = QChar(QChar::highSurrogate(folded));
                out[i + 1] = QChar(QChar::lowSurrogate(folded));
            }
            ++i;
            continue;
        }
        out[i] = c.toCaseFolded();
    }
    return out;
}

bool registerTextSearchFunction(sqlite3* db)
{
    return sqlite3_create_function_v2(db, "murmelo_contains", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
               &containsFunction, nullptr, nullptr, nullptr)
        == SQLITE_OK
        && sqlite3_create_function_v2(db, "murmelo_fold", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, &foldFunction,
               nullptr, nullptr, nullptr)
        == SQLITE_OK;
}
