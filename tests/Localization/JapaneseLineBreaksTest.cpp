// Japanese sentences wrap between words: their texts join the characters of
// each word with invisible WORD JOINERs (U+2060), which Qt's line breaking
// never parts, so a label of any width ends its lines between phrases.
#include "Localization/LocalizationStrings.h"
#include "support/WordBreaks.h"

#include <QTextBoundaryFinder>

#include <gtest/gtest.h>

// Holds: in every Japanese text of sentence length (20 characters or more),
// each place where a line could end lies between two words, not inside a
// katakana word, a kanji compound, a hiragana word or a word and its ending.
TEST(JapaneseLineBreaksTest, SentencesBreakOnlyBetweenWords)
{
    constexpr QChar wordJoiner(0x2060);
    const auto& table = LocalizationStrings::strings();
    ASSERT_FALSE(table.isEmpty());
    int sentences = 0;
    for (auto entry = table.constBegin(); entry != table.constEnd(); ++entry) {
        const QString text = entry->value(QStringLiteral("ja"));
        const QString plain = QString(text).remove(wordJoiner);
        if (plain.size() < 20)
            continue;
        ++sentences;
        QTextBoundaryFinder lines(QTextBoundaryFinder::Line, text);
        for (qsizetype at = lines.toNextBoundary(); at > 0 && at < text.size(); at = lines.toNextBoundary()) {
            const qsizetype inPlain = at - QStringView(text).left(at).count(wordJoiner);
            EXPECT_FALSE(breaksInsideAWord(plain, inPlain, true))
                << entry.key().toStdString() << " may break inside a word: \""
                << QString(plain.left(inPlain).right(8) + QLatin1Char('|') + plain.mid(inPlain, 8)).toStdString()
                << "\"";
        }
    }
    EXPECT_GT(sentences, 100);
}
