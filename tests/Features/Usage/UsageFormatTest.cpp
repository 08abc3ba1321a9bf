/*
 * Checks the texts that the usage view shows: shortened numbers, durations, decimals, chart
 * annotations and day titles. Number formatting must not depend on the C locale, while nouns and
 * month names must follow the interface language. Both settings are shared by the whole process,
 * so the tests that change them put a value back before they end.
 */
#include "Features/Usage/UsageFormat.h"
#include "Features/Usage/UsageTypes.h"
#include "Localization/LocalizationManager.h"

#include <gtest/gtest.h>

#include <clocale>
#include <limits>

using namespace UsageFormat;

TEST(UsageFormat, NumbersDurationsAndAveragesAsWritten)
{
    // A comma locale in C must not change the decimal point.
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    // The name is copied because the next setlocale call may overwrite the string behind the
    // returned pointer.
    const std::string saved = previous ? previous : "C";
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8");

    // From 1000 on, the value is shown in thousands with one decimal. There is no larger unit, so
    // a million reads 1000.0k, and 999950 rounds up to the same text.
    const std::vector<std::pair<qint64, const char*>> numbers{
        {-5, "-5"}, {0, "0"}, {999, "999"}, {1000, "1.0k"}, {1049, "1.0k"}, {1050, "1.1k"}, {1234, "1.2k"},
        {12345, "12.3k"}, {999950, "1000.0k"}, {1000000, "1000.0k"}, {1234567, "1234.6k"}};
    for (const auto& [n, text] : numbers)
        EXPECT_EQ(formatNumber(n), QString::fromLatin1(text)) << n;

    // Durations are cut, not rounded: 59999 ms is still 59s. Seconds vanish from one minute on,
    // and hours run past 24 without turning into days.
    const std::vector<std::pair<qint64, const char*>> durations{
        {0, "0s"}, {999, "0s"}, {59999, "59s"}, {60000, "1m"}, {119999, "1m"}, {3599999, "59m"},
        {3600000, "1h 0m"}, {5430000, "1h 30m"}, {90061000, "25h 1m"}};
    for (const auto& [ms, text] : durations)
        EXPECT_EQ(formatDuration(ms), QString::fromLatin1(text)) << ms;

    EXPECT_EQ(formatOneDecimal(0), QStringLiteral("0.0"));
    // The double nearest to 12.35 lies slightly below it, so it rounds down.
    EXPECT_EQ(formatOneDecimal(12.35), QStringLiteral("12.3"));
    EXPECT_EQ(formatOneDecimal(0.25), QStringLiteral("0.2")); // an exact half goes to the even digit
    EXPECT_EQ(formatDuration(wholeMilliseconds(90500.9)), QStringLiteral("1m"));
    // Converting NaN or a value beyond the integer range is undefined in C++, so both must be
    // caught beforehand and become 0.
    EXPECT_EQ(wholeMilliseconds(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(wholeMilliseconds(1e300), 0);

    std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(UsageFormat, AnnotationTextPerMetric)
{
    DailyPoint point;
    point.words = 1234;
    // The annotation spells the count out in full, where formatNumber would give 1.2k.
    EXPECT_EQ(annotationText(point, UsageMetric::words), QStringLiteral("1234 words"));
    // The count's noun is the interface language's, in the form the count takes.
    LocalizationManager::shared().setLocale(QStringLiteral("de"));
    EXPECT_EQ(annotationText(point, UsageMetric::words), QStringLiteral("1234 Wörter"));
    point.words = 1;
    EXPECT_EQ(annotationText(point, UsageMetric::words), QStringLiteral("1 Wort"));
    LocalizationManager::shared().setLocale(QStringLiteral("ru"));
    // Russian uses a separate plural form for 3, so a simple choice between one and many would
    // fail here.
    point.words = 3;
    EXPECT_EQ(annotationText(point, UsageMetric::words), QString::fromUtf8("3 слова"));
    LocalizationManager::shared().setLocale(QStringLiteral("en"));
    EXPECT_EQ(annotationText(point, UsageMetric::ai), QStringLiteral("0 AI"));
    // Exact halves go to the even minute: 12.5 gives 12, but 13.5 gives 14.
    const std::vector<std::pair<double, const char*>> minutes{
        {12.4, "12 min meeting"}, {12.5, "12 min meeting"}, {12.6, "13 min meeting"}, {13.5, "14 min meeting"}};
    for (const auto& [m, text] : minutes) {
        point.meetingMinutes = m;
        EXPECT_EQ(annotationText(point, UsageMetric::meetings), QString::fromLatin1(text)) << m;
    }
}

// The chart's day title speaks the interface language chosen in the settings,
// whatever the system's language.
TEST(UsageFormat, ADaysTitleFollowsTheInterfaceLanguage)
{
    const QString interface = LocalizationManager::shared().locale();
    // A default-constructed QLocale holds the current default, which the loop below replaces.
    const QLocale system;
    const struct {
        const char* interface;
        const char* system;
        const char* expected;
    } cases[] = {
        {"de", "en_US", "Dez. 13"},
        {"en", "de_DE", "Dec 13"},
        {"fr", "fr_FR", "déc. 13"},
    };
    DailyPoint day;
    day.date = QDate(2026, 12, 13);
    // The system locale is set against the interface language in the first two cases, so a title
    // built from the wrong one would show.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interface);
        LocalizationManager::shared().setLocale(QString::fromLatin1(c.interface));
        QLocale::setDefault(QLocale(QString::fromLatin1(c.system)));
        EXPECT_EQ(day.fullLabel(), QString::fromUtf8(c.expected));
    }
    QLocale::setDefault(system);
    LocalizationManager::shared().setLocale(interface);
}
