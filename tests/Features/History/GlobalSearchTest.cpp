// The global search's lists, highlight and excerpts, and the card's derived texts.
#include "support/HistoryFixture.h"

#include "Features/History/GlobalSearch.h"
#include "Features/History/HistoryCardModel.h"

// Runs GlobalSearch against saved records and a tag list, then checks the text helpers of
// HistoryCardModel. A call to search() fills the matching tags and the records, moveDown() and
// moveUp() shift one highlight within the shown items, and currentSelection() gives the tag or
// record under it. The records must be saved before the first search, and later searches reuse the
// same object, so each one also shows that the earlier lists were replaced. The snippet tests need
// no fixture, because snippet() is static and works on plain strings.
class GlobalSearchTest : public HistoryFixture { };

TEST_F(GlobalSearchTest, FindsTagsAndTheNewestVisibleRecordsAndMovesTheHighlight)
{
    // Number 0 is the newest and each later one is a minute older, so the order of the results can
    // be read from the numbers.
    for (int i = 0; i < 25; ++i)
        add(QStringLiteral("Hello number %1").arg(i), now().addSecs(-i * 60));
    // Shares its time with number 0, so it would rank among the newest results if the owner were
    // ignored.
    add(QStringLiteral("hello from another user"), now(), QStringLiteral("other"));
    // Ten days old, so it falls behind the 20 newest matches while signed in and only surfaces
    // after signing out.
    add(QStringLiteral("hello without owner"), now().addDays(-10), QString());
    add(QStringLiteral("café"), now());
    context().save();
    const QStringList tags {QStringLiteral("Network"), QStringLiteral("Work"), QStringLiteral("workshop")};

    GlobalSearch search;
    // The query is trimmed and matched inside the name without regard to case: "ork" is found in
    // Network, Work and workshop.
    search.search(QStringLiteral("  ORK  "), tags, &context(), account.userId());
    EXPECT_EQ(search.matchingTags(), tags);
    EXPECT_TRUE(search.results().empty());
    // Five steps over three tags: the highlight stops at index 2 and does not wrap round.
    for (int i = 0; i < 5; ++i)
        search.moveDown();
    EXPECT_EQ(search.selectedIndex(), 2) << "stops on the last tag";
    // Three steps up from index 2 are one more than needed, which checks the stop at the top.
    search.moveUp();
    search.moveUp();
    search.moveUp();
    EXPECT_EQ(search.selectedIndex(), 0);
    EXPECT_EQ(search.currentSelection().tag, QStringLiteral("Network"));

    search.search(QStringLiteral("hello"), tags, &context(), account.userId());
    EXPECT_TRUE(search.matchingTags().isEmpty());
    // 26 saved records match and are visible to this user, but the list is cut at 20. ASSERT
    // guards the front() call below.
    ASSERT_EQ(search.results().size(), 20u);
    EXPECT_EQ(search.results().front()->text(), QStringLiteral("Hello number 0"));
    // Fewer records are shown than found, and the highlight moves only over the shown ones: 30
    // steps end at index 14, the fifteenth record.
    EXPECT_EQ(search.shownRecordCount(), 15);
    for (int i = 0; i < 30; ++i)
        search.moveDown();
    EXPECT_EQ(search.selectedIndex(), 14);
    EXPECT_EQ(search.currentSelection().record->text(), QStringLiteral("Hello number 14"));
    for (const auto& r : search.results())
        EXPECT_NE(r->userId(), QStringLiteral("other"));

    search.search(QStringLiteral("cafe"), tags, &context(), account.userId());
    EXPECT_TRUE(search.results().empty()) << "accents count";
    // With nothing found, the selection holds neither a record nor a tag.
    EXPECT_FALSE(search.currentSelection().record);
    EXPECT_FALSE(search.currentSelection().tag);

    // A query of blanks is empty once trimmed, so it lists nothing instead of matching every text
    // with a space.
    search.search(QStringLiteral("   "), tags, &context(), account.userId());
    EXPECT_EQ(search.itemCount(), 0);
    search.moveDown();
    EXPECT_EQ(search.selectedIndex(), 0);

    // Signed out, only records without an owner are visible, so the one hidden behind the limit
    // above is now the sole result.
    account.setUser(std::nullopt);
    search.search(QStringLiteral("hello"), tags, &context(), account.userId());
    ASSERT_EQ(search.results().size(), 1u);
    EXPECT_EQ(search.results().front()->text(), QStringLiteral("hello without owner"));
}

TEST(GlobalSearchSnippet, CutsAroundTheMatchCountingGraphemes)
{
    QString hundred;
    for (int i = 0; i < 100; ++i)
        hundred += QChar(u'a' + i % 26);
    // The match replaces letters 50 to 54. The excerpt keeps 20 characters before it and 40 after:
    // from 30, 20 + 5 + 40 = 65 characters, with dots on both sides because text is left over at
    // both ends.
    const QString text = hundred.left(50) + QStringLiteral("MATCH") + hundred.mid(55);
    EXPECT_EQ(GlobalSearch::snippet(text, QStringLiteral("match")),
        QStringLiteral("...") + text.mid(30, 65) + QStringLiteral("..."));
    // Nothing precedes the match, so there are no leading dots. The 40 characters after it are "
    // here" (5) and 35 letters.
    EXPECT_EQ(GlobalSearch::snippet(QStringLiteral("Start here") + hundred, QStringLiteral("start")),
        QStringLiteral("Start here") + hundred.left(35) + QStringLiteral("..."));
    // The 20 characters before the match are " the " (5) and 15 letters. The text ends with the
    // match, so no dots follow.
    EXPECT_EQ(GlobalSearch::snippet(hundred + QStringLiteral(" the end"), QStringLiteral("END")),
        QStringLiteral("...") + hundred.right(15) + QStringLiteral(" the end"));
    EXPECT_EQ(
        GlobalSearch::snippet(QStringLiteral("short text"), QStringLiteral("text")), QStringLiteral("short text"));
    // Without a match the excerpt is the first 80 characters, and no dots mark the cut.
    EXPECT_EQ(GlobalSearch::snippet(hundred, QStringLiteral("zzz")), hundred.left(80));
    EXPECT_EQ(GlobalSearch::snippet(QStringLiteral("x"), QStringLiteral("  x")), QStringLiteral("x"));

    // Emoji with skin tones and flags are one character each and never cut in half.
    QString emoji;
    for (int i = 0; i < 30; ++i)
        emoji += QStringLiteral("👍🏽");
    // The 20 characters before "key" are the space, the flag and 18 thumbs, and the 40 after it
    // are a space and 39 thumbs. Counting UTF-16 units would give far fewer, as each thumb and the
    // flag take four.
    const QString withFlag = emoji + QStringLiteral("🇩🇪 key ") + emoji + emoji;
    const QString excerpt = GlobalSearch::snippet(withFlag, QStringLiteral("key"));
    QString expectedBefore;
    for (int i = 0; i < 18; ++i)
        expectedBefore += QStringLiteral("👍🏽");
    QString expectedAfter = QStringLiteral(" ");
    for (int i = 0; i < 39; ++i)
        expectedAfter += QStringLiteral("👍🏽");
    EXPECT_EQ(excerpt,
        QStringLiteral("...") + expectedBefore + QStringLiteral("🇩🇪 key") + expectedAfter + QStringLiteral("..."));
    QString eighty;
    for (int i = 0; i < 80; ++i)
        eighty += QStringLiteral("👍🏽");
    // The 80 character cut without a match counts graphemes too.
    EXPECT_EQ(GlobalSearch::snippet(eighty + eighty, QStringLiteral("none")), eighty);
}

TEST_F(GlobalSearchTest, CardTextsAndStates)
{
    using namespace HistoryCardModel;
    // Durations are in milliseconds and cut down to whole seconds, so 999 gives 0s and 125500
    // gives 2m 5s. Minutes do not roll over into hours.
    EXPECT_EQ(formatDuration(999), QStringLiteral("0s"));
    EXPECT_EQ(formatDuration(59999), QStringLiteral("59s"));
    EXPECT_EQ(formatDuration(60000), QStringLiteral("1m 0s"));
    EXPECT_EQ(formatDuration(125500), QStringLiteral("2m 5s"));
    EXPECT_EQ(formatDuration(3600000), QStringLiteral("60m 0s"));
    EXPECT_EQ(languageCode(QStringLiteral("AUTO")), QString());
    EXPECT_EQ(languageCode(std::nullopt), QString());
    EXPECT_EQ(languageCode(QStringLiteral("De")), QStringLiteral("de"));
    // External and unknown are dropped from the card, while a repeated tag stays repeated.
    EXPECT_EQ(visibleTags({"work", "External", "unknown", "work"}), (QStringList {"work", "work"}));

    struct Limit {
        std::optional<QDateTime> start;
        qint64 count;
        bool shown;
    };
    // The marker is held back only when the count has reached 20 inside a running period. Without
    // a start date, or with one four days old, the count no longer matters.
    for (const Limit& l : {Limit {std::nullopt, 50, true}, Limit {now().addDays(-2), 19, true},
             Limit {now().addDays(-2), 20, false}, Limit {now().addDays(-4), 20, true}}) {
        defaults.setValue(QStringLiteral("mismatchPeriodStartDate"), l.start ? QVariant(*l.start) : QVariant());
        defaults.setValue(QStringLiteral("mismatchCountInPeriod"), l.count);
        EXPECT_EQ(isWithinMismatchPeriodLimit(defaults, now()), l.shown) << l.count;
    }

    auto r = add(QStringLiteral("x"), now());
    r->setMismatchConfiguredLanguage(QStringLiteral("de"));
    r->setMismatchDetectedLanguageName(QStringLiteral("English"));
    // The configured language is stored as a code and turned into a name, while the detected name
    // is shown as stored. A code with no known name, such as xx, appears unchanged.
    EXPECT_EQ(mismatchTooltipText(*r), QStringLiteral("Language mismatch: configured German, detected English"));
    r->setMismatchConfiguredLanguage(QStringLiteral("xx"));
    EXPECT_EQ(mismatchTooltipText(*r), QStringLiteral("Language mismatch: configured xx, detected English"));
    // Removing the start date makes the count of 20 left by the loop irrelevant to the marker
    // checks below.
    defaults.setValue(QStringLiteral("mismatchPeriodStartDate"), QVariant());
    r->setDetectedLanguageMismatch(true);
    EXPECT_TRUE(showsMismatchMarker(*r, QStringLiteral("fr"), defaults, now()));
    r->setMismatchDetectedLanguage(QStringLiteral("fr"));
    // The mismatch flag is still set, but the detected language now equals the language passed in,
    // so the marker goes.
    EXPECT_FALSE(showsMismatchMarker(*r, QStringLiteral("fr"), defaults, now()));

    // Status matrix: badge, body, playback and re-transcription rows.
    EXPECT_EQ(statusBadge(QStringLiteral("pending_transcription"), true)->textKey, QStringLiteral("history.pending"));
    EXPECT_EQ(statusBadge(QStringLiteral("pending_transcription"), false)->icon,
        QStringLiteral("arrow.triangle.2.circlepath"));
    EXPECT_EQ(statusBadge(QStringLiteral("transcription_failed"), false)->variant, QStringLiteral("error"));
    EXPECT_FALSE(statusBadge(QStringLiteral("completed"), true));
    EXPECT_EQ(body(QStringLiteral("diarizing"), QString()), Body::none);
    // The same status shows a preview as soon as there is some text.
    EXPECT_EQ(body(QStringLiteral("diarizing"), QStringLiteral("t")), Body::preview);
    EXPECT_FALSE(opensOnClick(QStringLiteral("processing")));
    EXPECT_TRUE(opensOnClick(QStringLiteral("diarizing")));
    r->setPendingAudioId(QStringLiteral("A"));
    // Both statuses are checked with a pending audio identifier set, so the status alone decides
    // about the row.
    r->setStatus(QStringLiteral("unrecognized"));
    EXPECT_FALSE(showsRetranscriptionRow(*r));
    r->setStatus(QStringLiteral("transcription_failed"));
    EXPECT_TRUE(showsRetranscriptionRow(*r));

    // Listen uses the audio that is on disk, retained audio included.
    r->setPendingAudioId(std::nullopt);
    const QString retained = audioOnDisk();
    r->setAudioRetainedId(retained);
    // With no pending identifier left, playback falls back to the retained one.
    EXPECT_EQ(playbackId(*r), retained);
}
