#pragma once

// Where a line may break in an interface text without splitting a word.

#include <QString>

// Whether a line that breaks before text[at] breaks inside a word. Between two
// letters of a script with spaces it does. Between Chinese characters there
// is no telling without a dictionary. Japanese shows its words by its writing
// systems: a run of katakana is one word (コンピューター), a run of kanji one
// compound (暗号化), a run of hiragana one word or inflection (しばらく,
// ください); the kana after kanji or katakana are its inflection or particle,
// which stays with it; an honorific お or ご stays with what follows; small
// kana and the long-vowel mark never start a line. A Japanese line breaks
// well only where hiragana give way to kanji, katakana or another script,
// between kanji and katakana, or at punctuation and spaces.
bool breaksInsideAWord(const QString& text, qsizetype at, bool japanese);
