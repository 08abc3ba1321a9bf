/*
 * Divides a byte count by 1,024 until it rounds below 1,000 or TiB is reached, then rounds it and
 * trims the fraction; negative counts are shown as 0.
 */
#include "Localization/StorageSizeText.h"

#include <QLocale>

#include <array>

namespace StorageSizeText {

QString format(qint64 bytes)
{
    static const std::array<QString, 5> units {QStringLiteral("B"), QStringLiteral("KiB"), QStringLiteral("MiB"),
        QStringLiteral("GiB"), QStringLiteral("TiB")};
    const QLocale locale;
    if (bytes < 0)
        bytes = 0;
    double value = double(bytes);
    size_t unit = 0;
    // 999.5 and above would round to four digits.
    while (value >= 999.5 && unit + 1 < units.size()) {
        value /= 1024.0;
        ++unit;
    }
    if (unit == 0)
        return locale.toString(bytes) + QLatin1Char(' ') + units[0];
    // The limits sit where rounding would add a digit: 9.996 would print as "10.00" with two
    // decimals, so it gets one and ends as "10".
    const int decimals = value < 9.995 ? 2 : value < 99.95 ? 1 : 0;
    QString number = locale.toString(value, 'f', decimals);
    // Without this check a whole "100" would lose its zeros and read "1".
    if (decimals > 0) {
        // "4.00" reads "4", "1.50" reads "1.5".
        while (number.endsWith(locale.zeroDigit()))
            number.chop(locale.zeroDigit().size());
        if (number.endsWith(locale.decimalPoint()))
            number.chop(locale.decimalPoint().size());
    }
    return number + QLatin1Char(' ') + units[unit];
}

} // namespace StorageSizeText
