/*
 * Turns inline Markdown marks into escaped rich text and offers small text helpers. A parser walks
 * the text from left to right; at a mark it looks ahead for the closing one, parses the inside by
 * calling itself one level deeper and jumps past the end. A mark without a partner comes out as
 * plain text, and only the parser's own tags reach the output unescaped. The parser refers to the
 * text without copying it, so the text must outlive it.
 */
#include "UI/RecordDetail/MarkdownInline.h"

#include <QTextBoundaryFinder>
#include <QUrl>

namespace {

bool isSpaceOrTab(QChar c)
{
    // Covers the no-break space and other Unicode spaces, but not line breaks.
    return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
}

bool isWordChar(QChar c)
{
    return c.isLetterOrNumber();
}

// Parses text[from, to) into escaped rich text.
class InlineParser {
public:
    // boldOnly: "**" spans are the only marks read; everything else is text.
    explicit InlineParser(const QString& text, bool boldOnly = false)
        : m_text(text)
        , m_boldOnly(boldOnly)
    {
    }

    // In "a **b _c_** d" the bold mark at 2 closes at 9; parse(4, 9) returns b and an italic c,
    // and reading goes on at 11. Escapes are tested first so that an escaped mark stays text, and
    // bold before italic so that "**" is not taken for two single marks.
    QString parse(qsizetype from, qsizetype to, int depth = 0) const
    {
        QString out;
        qsizetype i = from;
        while (i < to) {
            const QChar c = m_text.at(i);
            if (m_boldOnly) {
                if (const qsizetype end = bold(i, to, depth, out); end > 0) {
                    i = end;
                    continue;
                }
                out += QString(c).toHtmlEscaped();
                ++i;
                continue;
            }
            if (c == QLatin1Char('\\') && i + 1 < to && m_text.at(i + 1).isPunct()) {
                out += QString(m_text.at(i + 1)).toHtmlEscaped();
                i += 2;
                continue;
            }
            // Bounds the recursion: marks are read at depths 0 to 15, and deeper ones stay plain
            // text.
            if (depth < 16) {
                if (c == QLatin1Char('`')) {
                    const qsizetype close = m_text.indexOf(QLatin1Char('`'), i + 1);
                    // indexOf can search past the end of the span, so the upper bound is tested
                    // here; an empty pair is not code either. The inside is escaped but not
                    // parsed.
                    if (close > i + 1 && close < to) {
                        out += QStringLiteral("<code>") + m_text.mid(i + 1, close - i - 1).toHtmlEscaped()
                            + QStringLiteral("</code>");
                        i = close + 1;
                        continue;
                    }
                }
                if (c == QLatin1Char('[')) {
                    if (const qsizetype end = link(i, to, depth, out); end > 0) {
                        i = end;
                        continue;
                    }
                }
                if (const qsizetype end = bold(i, to, depth, out); end > 0) {
                    i = end;
                    continue;
                }
                if (c == QLatin1Char('*') || c == QLatin1Char('_')) {
                    const qsizetype close = findClosing(QString(c), i + 1, to);
                    if (close > i + 1 && canOpen(i, c)) {
                        out += QStringLiteral("<i>") + parse(i + 1, close, depth + 1) + QStringLiteral("</i>");
                        i = close + 1;
                        continue;
                    }
                }
            }
            out += QString(c).toHtmlEscaped();
            ++i;
        }
        return out;
    }

private:
    // "**text**" (or "__text__" unless only "**" is read) at `at`: appends it
    // in bold and returns the index after it, or 0.
    qsizetype bold(qsizetype at, qsizetype to, int depth, QString& out) const
    {
        const QChar c = m_text.at(at);
        if (depth >= 16 || !(c == QLatin1Char('*') || (c == QLatin1Char('_') && !m_boldOnly)) || at + 1 >= to
            || m_text.at(at + 1) != c)
            return 0;
        const qsizetype close = findClosing(QString(2, c), at + 2, to);
        // Covers a missing closing mark (-1) as well as nothing between the marks, as in "****",
        // where close is 2.
        if (close <= at + 2 || !canOpen(at, c))
            return 0;
        out += QStringLiteral("<b>") + parse(at + 2, close, depth + 1) + QStringLiteral("</b>");
        return close + 2;
    }

    // An opening marker must be followed by a non-space; "_" must not sit inside a word.
    bool canOpen(qsizetype at, QChar marker) const
    {
        // Looks past the second character of a double marker, so one test serves "*" and "**".
        const qsizetype after = at + (at + 1 < m_text.size() && m_text.at(at + 1) == marker ? 2 : 1);
        if (after >= m_text.size() || m_text.at(after).isSpace())
            return false;
        // Keeps "a_b_" literal although the mark at 3 could close it; "2*3*4" does put the 3 in
        // italics.
        if (marker == QLatin1Char('_') && at > 0 && isWordChar(m_text.at(at - 1)))
            return false;
        return true;
    }

    // The next occurrence of marker in [from, to) that follows a non-space and,
    // for "_", is not followed by a word character; for a single marker, not
    // part of a double one.
    qsizetype findClosing(const QString& marker, qsizetype from, qsizetype to) const
    {
        // from must be at least 1, since the character before each hit is read.
        for (qsizetype at = m_text.indexOf(marker, from); at >= 0 && at + marker.size() <= to;
             at = m_text.indexOf(marker, at + 1)) {
            if (m_text.at(at - 1).isSpace())
                continue;
            const qsizetype after = at + marker.size();
            // In "*a**b*" the pair at 2 is passed over and the mark at 5 closes, so the whole
            // inside is italic.
            if (marker.size() == 1 && after < to && m_text.at(after) == marker.at(0)) {
                ++at; // skip the pair
                continue;
            }
            if (marker.at(0) == QLatin1Char('_') && after < m_text.size() && isWordChar(m_text.at(after)))
                continue;
            return at;
        }
        return -1;
    }

    // "[text](address)" at `at`: appends it and returns the index after it, or 0.
    qsizetype link(qsizetype at, qsizetype to, int nesting, QString& out) const
    {
        // The first "]" ends the label, so a label cannot contain another link.
        const qsizetype closeBracket = m_text.indexOf(QLatin1Char(']'), at + 1);
        if (closeBracket < 0 || closeBracket + 1 >= to || m_text.at(closeBracket + 1) != QLatin1Char('('))
            return 0;
        // The address ends at the parenthesis that balances the opening one.
        qsizetype closeParen = -1;
        int depth = 0;
        // For "[x](a(b)c)" the parenthesis at 5 raises depth to 1, the one at 7 lowers it to 0 and
        // the one at 9 ends the address.
        for (qsizetype i = closeBracket + 2; i < to; ++i) {
            const QChar c = m_text.at(i);
            if (c == QLatin1Char('('))
                ++depth;
            else if (c == QLatin1Char(')') && depth-- == 0) {
                closeParen = i;
                break;
            }
        }
        if (closeParen < 0)
            return 0;
        const QString address = m_text.mid(closeBracket + 2, closeParen - closeBracket - 2).trimmed();
        const QString label = parse(at + 1, closeBracket, nesting + 1);
        // A refused address is dropped and its label kept. Escaping turns a quote in the address
        // into an entity, so it cannot end the attribute early.
        if (MarkdownInline::isOpenableLink(address))
            out += QStringLiteral("<a href=\"") + address.toHtmlEscaped() + QStringLiteral("\">") + label
                + QStringLiteral("</a>");
        else
            out += label;
        return closeParen + 1;
    }

    const QString& m_text;
    bool m_boldOnly;
};

} // namespace

namespace MarkdownInline {

QString toHtml(const QString& text)
{
    return InlineParser(text).parse(0, text.size());
}

QString boldSpansToHtml(const QString& text)
{
    return InlineParser(text, true).parse(0, text.size());
}

bool hasBoldSpan(const QString& text)
{
    // A bold tag typed in the text itself is escaped by then, so a hit can come only from a parsed
    // span.
    return boldSpansToHtml(text).contains(QLatin1String("<b>"));
}

bool isOpenableLink(const QString& address)
{
    const QUrl url(address, QUrl::StrictMode);
    // Refuses relative addresses and those without a host.
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

QStringList splitLines(const QString& text)
{
    QStringList lines;
    QString current;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if ((u >= 0x0A && u <= 0x0D) || u == 0x85 || u == 0x2028 || u == 0x2029) {
            lines.append(current);
            current.clear();
        } else {
            current.append(c);
        }
    }
    // Adds what follows the last break: n breaks give n + 1 lines, and empty text gives one empty
    // line.
    lines.append(current);
    return lines;
}

QString trimSpaces(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isSpaceOrTab(text.at(begin)))
        ++begin;
    while (end > begin && isSpaceOrTab(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

qsizetype characterCount(const QString& text)
{
    // Counts what a reader sees as one character: "e" followed by a combining accent is 1 here but
    // 2 in size(). The loop ends when toNextBoundary returns -1.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

} // namespace MarkdownInline
