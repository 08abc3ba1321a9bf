/*
 * Runs a list of byte counts through the formatter and checks each result for its exact text, its
 * general shape and its number of digits.
 */
#include "Localization/StorageSizeText.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

// Byte counts read in binary units named as such, with at most three
// significant digits.
TEST(StorageSizeTextTest, WritesBinaryUnitsWithAtMostThreeSignificantDigits)
{
    constexpr qint64 KiB = 1024;
    constexpr qint64 MiB = 1024 * KiB;
    constexpr qint64 GiB = 1024 * MiB;
    // A unit gives way once rounding would need four digits: 1,037,311 bytes round to 1,013 KiB,
    // so they read 0.99 MiB.
    const struct {
        qint64 bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {512, "512 B"},
        {999, "999 B"},
        {1000, "0.98 KiB"}, // "1,000 B" would be four digits
        {KiB, "1 KiB"},
        {1536, "1.5 KiB"},
        {10 * KiB + 300, "10.3 KiB"},
        {1'037'311, "0.99 MiB"}, // 1,013 KiB
        {MiB, "1 MiB"},
        {123'456'789, "118 MiB"},
        {500 * MiB, "500 MiB"},
        {1023 * MiB, "1 GiB"}, // "1,023 MiB" would be four digits
        {GiB - 1, "1 GiB"},
        {1536 * MiB, "1.5 GiB"},
        {4 * GiB, "4 GiB"},
        {8 * GiB, "8 GiB"},
        {-5, "0 B"},
    };
    // Allows no grouping comma and no minus sign.
    const QRegularExpression shape(QStringLiteral("^[0-9.]+ (B|KiB|MiB|GiB|TiB)$"));
    for (const auto& c : cases) {
        const QString text = StorageSizeText::format(c.bytes);
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(text, QString::fromUtf8(c.text));
        EXPECT_TRUE(shape.match(text).hasMatch()) << text.toStdString();
        // Leading zeros are not significant: "0.98" becomes "098", then "98". The size check keeps
        // the last digit of a plain "0".
        QString digits = text.section(QLatin1Char(' '), 0, 0).remove(QLatin1Char('.'));
        while (digits.size() > 1 && digits.startsWith(QLatin1Char('0')))
            digits.remove(0, 1);
        EXPECT_LE(digits.size(), 3) << text.toStdString();
    }
}
