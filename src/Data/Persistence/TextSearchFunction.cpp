#include "Data/Persistence/TextSearchFunction.h"

#include <QString>
#include <QStringDecoder>

#include <sqlite3.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

// Replaces every character by its simple case folding; the length stays.
void foldInPlace(char16_t* text, qsizetype length)
{
    for (qsizetype i = 0; i < length; ++i) {
        const char16_t c = text[i];
        if (c < 0x80) {
            if (c >= 'A' && c <= 'Z')
                text[i] = char16_t(c + ('a' - 'A'));
            continue;
        }
        if (QChar::isHighSurrogate(c) && i + 1 < length && QChar::isLowSurrogate(text[i + 1])) {
            const char32_t folded = QChar::toCaseFolded(QChar::surrogateToUcs4(c, text[i + 1]));
            if (QChar::requiresSurrogates(folded)) {
                text[i] = QChar::highSurrogate(folded);
                text[i + 1] = QChar::lowSurrogate(folded);
            }
            ++i;
            continue;
        }
        text[i] = char16_t(QChar::toCaseFolded(char32_t(c)));
    }
}

struct Needle {
    QString text;
    bool ascii = true;
    QByteArray lowerAscii; // an ASCII needle in lower case
    QString folded;        // the needle case-folded
    QByteArray foldedUtf8; // the folded needle in UTF-8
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

bool containsBytes(const unsigned char* hay, int hayLength, const QByteArray& bytes)
{
    return memmem(hay, size_t(hayLength), bytes.constData(), size_t(bytes.size())) != nullptr;
}

bool isAscii(const unsigned char* bytes, int length)
{
    unsigned char any = 0;
    for (int i = 0; i < length; ++i)
        any |= bytes[i];
    return any < 0x80;
}

// The folding of the characters UTF-8 writes in two bytes (Latin, Greek, Cyrillic,
// Hebrew, Arabic and more), looked up without a call for each.
const std::array<char32_t, 0x800 - 0x80>& twoByteFolding()
{
    static const std::array<char32_t, 0x800 - 0x80> table = [] {
        std::array<char32_t, 0x800 - 0x80> out {};
        for (char32_t c = 0x80; c < 0x800; ++c)
            out[c - 0x80] = QChar::toCaseFolded(c);
        return out;
    }();
    return table;
}

// Writes the UTF-8 text case-folded (character by character, as foldForSearchIndex
// folds) to out, which has room for twice the text's length, and returns the end of
// what it wrote; nullptr for bytes that are not UTF-8. (Folding never lengthens ASCII
// and at most adds one byte to a two-byte character.)
char* foldUtf8(const unsigned char* text, int length, char* out)
{
    for (int i = 0; i < length;) {
        const unsigned char lead = text[i];
        if (lead < 0x80) {
            *out++ = char(asciiLower(lead));
            ++i;
            continue;
        }
        const int size = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
        if (size == 0 || lead > 0xF4 || i + size > length)
            return nullptr;
        char32_t c = lead & (0xFF >> (size + 1));
        for (int k = 1; k < size; ++k) {
            if ((text[i + k] & 0xC0) != 0x80)
                return nullptr;
            c = (c << 6) | (text[i + k] & 0x3F);
        }
        static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < smallest[size] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return nullptr; // an overlong form, a surrogate or past the last character
        const char32_t folded = size == 2 ? twoByteFolding()[c - 0x80] : QChar::toCaseFolded(c);
        if (folded < 0x80) {
            *out++ = char(folded);
        } else if (folded < 0x800) {
            *out++ = char(0xC0 | (folded >> 6));
            *out++ = char(0x80 | (folded & 0x3F));
        } else if (folded < 0x10000) {
            *out++ = char(0xE0 | (folded >> 12));
            *out++ = char(0x80 | ((folded >> 6) & 0x3F));
            *out++ = char(0x80 | (folded & 0x3F));
        } else {
            *out++ = char(0xF0 | (folded >> 18));
            *out++ = char(0x80 | ((folded >> 12) & 0x3F));
            *out++ = char(0x80 | ((folded >> 6) & 0x3F));
            *out++ = char(0x80 | (folded & 0x3F));
        }
        i += size;
    }
    return out;
}

// Whether the UTF-8 text, case-folded, holds the folded needle: what QString::contains
// ignoring case answers, with the text folded once instead of at every comparison.
// UTF-8 is folded as it stands (folding keeps every character in its plane, so the
// result is that of folding UTF-16); other bytes are decoded as QString::fromUtf8
// decodes them.
bool containsFolded(const unsigned char* hay, int hayLength, const Needle& needle)
{
    static thread_local std::vector<char> folded;
    folded.resize(size_t(hayLength) * 2);
    if (const char* end = foldUtf8(hay, hayLength, folded.data())) {
        return memmem(folded.data(), size_t(end - folded.data()), needle.foldedUtf8.constData(),
                   size_t(needle.foldedUtf8.size()))
            != nullptr;
    }
    static thread_local QStringDecoder decoder(
        QStringDecoder::Utf8, QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    static thread_local std::vector<char16_t> buffer;
    buffer.resize(size_t(hayLength)); // UTF-8 never gives more UTF-16 units than it has bytes
    auto* begin = reinterpret_cast<QChar*>(buffer.data());
    const QChar* end = decoder.appendToBuffer(begin, QByteArrayView(hay, hayLength));
    const qsizetype length = end - begin;
    foldInPlace(buffer.data(), length);
    return QStringView(buffer.data(), length).contains(needle.folded);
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
        local.ascii = isAscii(reinterpret_cast<const unsigned char*>(bytes.constData()), int(bytes.size()));
        local.lowerAscii = bytes.toLower();
        local.folded = foldForSearchIndex(local.text);
        local.foldedUtf8 = local.folded.toUtf8();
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
    } else if (containsBytes(hay, hayLength, needle->foldedUtf8)) {
        // Text that holds the folded needle as it stands matches (folding what is
        // folded changes nothing): lower-case text is common and needs no folding.
        sqlite3_result_int(context, 1);
        return;
    }
    sqlite3_result_int(context, containsFolded(hay, hayLength, *needle) ? 1 : 0);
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
    foldInPlace(reinterpret_cast<char16_t*>(out.data()), out.size());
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
