#include "support/WordBreaks.h"

namespace {

// What a character is to line breaking: not part of a word (a space, a
// punctuation mark), a letter or digit of a script that sets spaces between
// words, or one of the three Japanese writing systems (kanji are Han, which
// Chinese writes too).
enum class WordKind { none, spaced, han, hiragana, katakana };

// Small kana and the long-vowel mark belong to the character before them.
bool joinsThePrevious(QChar c)
{
    static const QString small = QStringLiteral("ぁぃぅぇぉっゃゅょゎゕゖァィゥェォッャュョヮヵヶーｰ");
    return small.contains(c);
}

WordKind wordKind(QChar c)
{
    if (c == QChar(0x30FC) || c == QChar(0xFF70)) // the long-vowel mark lengthens a katakana word
        return WordKind::katakana;
    if (!c.isLetterOrNumber() && c.category() != QChar::Mark_NonSpacing && c.category() != QChar::Mark_SpacingCombining)
        return WordKind::none;
    switch (c.script()) {
    case QChar::Script_Han: return WordKind::han;
    case QChar::Script_Hiragana: return WordKind::hiragana;
    case QChar::Script_Katakana: return WordKind::katakana;
    default: return WordKind::spaced;
    }
}

} // namespace

bool breaksInsideAWord(const QString& text, qsizetype at, bool japanese)
{
    if (at <= 0 || at >= text.size())
        return false;
    const QChar before = text[at - 1];
    const QChar after = text[at];
    const WordKind a = wordKind(before);
    const WordKind b = wordKind(after);
    if (a == WordKind::none || b == WordKind::none)
        return false;
    if (a == WordKind::spaced || b == WordKind::spaced)
        return a == b;
    if (joinsThePrevious(after))
        return true;
    if (!japanese)
        return false;
    if (a == b || b == WordKind::hiragana)
        return true;
    const bool honorific = (before == QChar(0x304A) || before == QChar(0x3054))
        && (at < 2 || wordKind(text[at - 2]) != WordKind::hiragana);
    return a == WordKind::hiragana && honorific;
}
