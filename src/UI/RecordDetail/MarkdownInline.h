#pragma once

#include <QString>
#include <QStringList>

// Small text helpers shared by the meeting views.
namespace MarkdownInline {

// Inline Markdown of one line as escaped rich text: **bold** / __bold__,
// *italic* / _italic_, `code` and [text](address). Nothing else is
// interpreted (no blocks, no images, no raw HTML: every character of the input
// reaches the output escaped). Only http and https addresses become links; the
// text of any other link is shown without one. Unmatched markers stay as typed.
QString toHtml(const QString& text);

// A line as escaped rich text in which only "**text**" spans are read, as
// bold; every other character, markup or not, reaches the output escaped.
QString boldSpansToHtml(const QString& text);
// Whether the line holds such a span.
bool hasBoldSpan(const QString& text);

// Whether a link address may be opened: http or https only.
bool isOpenableLink(const QString& address);

// The text split at every line-separating character (U+000A to U+000D, U+0085,
// U+2028, U+2029), each one a separator of its own: "\r\n" yields an extra
// empty line.
QStringList splitLines(const QString& text);

// The text without Unicode space separators (Zs) and tabs at both ends.
QString trimSpaces(const QString& text);

// Number of user-perceived characters (grapheme clusters).
qsizetype characterCount(const QString& text);

} // namespace MarkdownInline
