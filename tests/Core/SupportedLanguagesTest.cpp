/*
 * Pins the order and size of the language table, the forms derived from it and the literal text of
 * some notification names, so that a moved entry or a changed string shows up as a failure. The
 * pair list with "auto" has one entry more than the table, 68 against 67.
 */
#include "Core/SupportedLanguages.h"
#include "Core/NotificationNames.h"

#include <QSet>
#include <gtest/gtest.h>

TEST(SupportedLanguages, TableOrderAndDerivedForms)
{
    const auto& all = SupportedLanguages::all();
    // Stops the test on a wrong size, before the fixed indexes below could run past the end.
    ASSERT_EQ(all.size(), 67);
    EXPECT_EQ(all.first().code, "en");
    EXPECT_EQ(all[15].code, "uk");
    EXPECT_EQ(all[16].code, "af");
    EXPECT_EQ(all.last().code, "cy");
    // A set drops duplicates, so reaching 67 again proves that no code occurs twice.
    QSet<QString> codes;
    for (const auto& l : all)
        codes.insert(l.code);
    EXPECT_EQ(codes.size(), 67);
    EXPECT_FALSE(codes.contains("auto"));

    const auto& withAuto = SupportedLanguages::allWithAuto();
    ASSERT_EQ(withAuto.size(), 68);
    EXPECT_EQ(withAuto.first(), (SupportedLanguages::Pair{"auto", "Auto-detect"}));
    EXPECT_EQ(SupportedLanguages::allTuples()[3], (SupportedLanguages::Pair{"de", "Deutsch"}));

    const auto& names = SupportedLanguages::nativeNameByCode();
    EXPECT_EQ(names.size(), 67);
    EXPECT_FALSE(names.contains("auto"));
    EXPECT_FALSE(names.contains("xx"));
    EXPECT_EQ(names.value("tl"), "Filipino");
    EXPECT_EQ(names.value("ja"), QString::fromUtf8("日本語"));
}

TEST(NotificationNames, LiteralsAndSystemAudioInfo)
{
    EXPECT_EQ(NotificationNames::firstRecordingLanguageGateRequested, "murmelo.firstRecordingLanguageGateRequested");
    EXPECT_EQ(NotificationNames::sessionWarningDismissedByUser, "murmelo.sessionWarningDismissedByUser");
    // Without a run ID the info has no such key at all, rather than an empty one.
    EXPECT_EQ(NotificationNames::systemAudioCaptureChangedInfo(true, "tap").keys(), (QStringList{"isActive", "reason"}));
    EXPECT_EQ(NotificationNames::systemAudioCaptureChangedInfo(false, "r", "ABCD1234").value("runId"), "ABCD1234");
}
