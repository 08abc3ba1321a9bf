// The history list's pipeline: one fixture of records (owners, boundary dates
// around a daylight-saving change, letter-case variants) and a table of filter
// states, each checked against the store query, the in-memory pipeline and the
// expected records; the date grouping; the orders of the filter bar's lists; the
// remembered filters per section; the sidebar counts.
#include "support/HistoryFixture.h"

#include "Features/History/HistoryFilter.h"

#include <QCoreApplication>

namespace {

// Puts filter states through two separate implementations, HistoryFilter::filterRecords on fetched
// records and HistoryStore::list on the store, and expects the same records in the same order from
// both. SetUp() saves the shared records before a test reads them, and each text starts with a
// two-character label by which results are compared. The account decides which owners are visible,
// so tests switch the user on it. Other tests pass plain lists and dates straight to
// HistoryFilter, or write remembered filters to defaults and restore them.
struct Case {
    const char* name;
    // Changes a freshly restored state. It sets the fields directly, so nothing is remembered in
    // defaults.
    std::function<void(HistoryFilterState&)> set;
    // Labels from newest to oldest, since the order is compared as well.
    QStringList expected;
    // The signed-in user while the row runs; nullopt means signed out.
    std::optional<QString> user = QStringLiteral("me");
};

} // namespace

class HistoryPipelineTest : public HistoryFixture {
protected:
    void SetUp() override
    {
        // Must come first, because add() and context() belong to the base fixture.
        HistoryFixture::SetUp();
        // now: Monday 30 March 2026, 15:30 in Berlin, the day after the clocks went forward.
        auto r1 = add(QStringLiteral("r1 Hello World"), now().addSecs(-3600));
        // Mail here and mail on r2 are different apps, whereas the tags work and Work on the same
        // two records are one tag.
        r1->setSourceApp(QStringLiteral("Mail"));
        r1->setTagNames({QStringLiteral("work")});
        // Has no owner, so every user sees it. At 15:31 it lies one minute inside the week that
        // starts on 23 March at 15:30, while r4 at 15:29 lies one minute outside.
        auto r2 = add(QStringLiteral("r2 hello there"), at(2026, 3, 23, 15, 31), QString());
        r2->setSourceApp(QStringLiteral("mail"));
        r2->setTagNames({QStringLiteral("Work")});
        r2->setIsMeetingMode(true);
        // Matches the search for hello and is recent, so it would show up in many rows if the
        // owner were ignored.
        add(QStringLiteral("r3 hello secret"), now().addSecs(-600), QStringLiteral("other"));
        auto r4 = add(QStringLiteral("r4 café"), at(2026, 3, 23, 15, 29));
        r4->setSourceApp(QStringLiteral("Zoom"));
        r4->setTagNames({QStringLiteral("work"), QStringLiteral("personal")});
        auto r5 = add(QStringLiteral("r5"), at(2026, 3, 3, 0, 0));
        // The tab stands where others have a space, so a search for a blank must not find this
        // record.
        r5->setText(QStringLiteral("r5\tspaced"));
        r5->setIsMeetingMode(true);
        r5->setTagNames({QStringLiteral("External")});
        // The first moment after 10 March, which a range ending on that day must leave out. r7 is
        // the last second that it must still include. The underscore keeps the text free of
        // blanks.
        add(QStringLiteral("r6_end"), at(2026, 3, 11, 0, 0));
        add(QStringLiteral("r7 CAPS HELLO"), at(2026, 3, 10, 23, 59, 59));
        auto r8 = add(QStringLiteral("r8_old"), at(2025, 12, 1));
        // An empty app name is still a value: uniqueApps() lists it as an entry of its own.
        r8->setSourceApp(QString());
        context().save();
    }

    static QStringList labels(const std::vector<std::shared_ptr<TranscriptionRecord>>& records)
    {
        // Works only while every text begins with its own two-character label.
        QStringList out;
        for (const auto& r : records)
            out << r->text().left(2);
        return out;
    }
    QStringList storeLabels(const HistoryFilterState& state)
    {
        QStringList out;
        // Takes no user, so the store has to learn the owner from the account.
        const auto rows = store->list(state, now());
        // EXPECT rather than ASSERT, as ASSERT cannot be used in a function that returns a value.
        // After a failed read the loop gets an empty list.
        EXPECT_TRUE(rows) << "the store could not be read";
        for (const auto& row : rows.value_or(std::vector<HistoryStore::ListRow> {}))
            out << store->record(row.row)->text().left(2);
        return out;
    }
    std::vector<std::shared_ptr<TranscriptionRecord>> all()
    {
        FetchDescriptor d;
        // false sorts from newest to oldest. There is no owner condition, so the other user's
        // record is included and filterRecords has to drop it.
        d.sortBy = {{QStringLiteral("createdAt"), false}};
        return context().fetch<TranscriptionRecord>(d);
    }
};

TEST_F(HistoryPipelineTest, FilterStatesGiveTheSameRecordsFromTheStoreAndInMemory)
{
    const QString r1 = "r1", r2 = "r2", r4 = "r4", r5 = "r5", r6 = "r6", r7 = "r7", r8 = "r8";
    // In the week row the start keeps the clock time, 23 March at 15:30, which admits r2 and
    // leaves out r4. Going back 168 elapsed hours would reach 14:30, because an hour was skipped
    // on 29 March, and would wrongly admit r4.
    const std::vector<Case> cases = {
        {"all records of the user and the unowned", [](auto&) {}, {r1, r2, r4, r6, r7, r5, r8}},
        {"signed out: only unowned", [](auto&) {}, {r2}, std::nullopt},
        {"another user sees the unowned", [](auto&) {}, {QStringLiteral("r3"), r2}, QStringLiteral("other")},
        {"notes", [](auto& s) { s.filterMode = HistoryFilterMode::notes(); }, {r1, r4, r6, r7, r8}},
        {"meetings", [](auto& s) { s.filterMode = HistoryFilterMode::meetings(); }, {r2, r5}},
        {"a tag in any letter case", [](auto& s) { s.filterMode = HistoryFilterMode::tag(QStringLiteral("work")); },
            {r1, r2, r4}},
        {"a tag with its #", [](auto& s) { s.filterMode = HistoryFilterMode::tag(QStringLiteral("#WORK")); },
            {r1, r2, r4}},
        {"hidden tag still filters", [](auto& s) { s.filterMode = HistoryFilterMode::tag(QStringLiteral("External")); },
            {r5}},
        {"week: same clock time 7 days back across DST", [](auto& s) { s.selectedPeriodRaw = QStringLiteral("week"); },
            {r1, r2}},
        {"today", [](auto& s) { s.selectedPeriodRaw = QStringLiteral("today"); }, {r1}},
        {"month", [](auto& s) { s.selectedPeriodRaw = QStringLiteral("month"); }, {r1, r2, r4, r6, r7, r5}},
        {"unknown period reads all", [](auto& s) { s.selectedPeriodRaw = QStringLiteral("Week"); },
            {r1, r2, r4, r6, r7, r5, r8}},
        {"custom range reversed, end day inclusive",
            [](auto& s) {
                // The later day comes first and is swapped. The clock times are ignored: the range
                // runs from 3 March 00:00, which admits r5 although 9:00 is given, up to but not
                // including 11 March 00:00, which admits r7 and leaves out r6.
                s.useCustomDates = true;
                s.customFromDate = at(2026, 3, 10, 12, 0);
                s.customToDate = at(2026, 3, 3, 9, 0);
            },
            {r7, r5}},
        {"custom range overrides the period",
            [](auto& s) {
                // The period today would give r1, but it is ignored once custom dates are on. Both
                // dates fall on 1 December, so the whole day counts, including r8 at midnight.
                s.selectedPeriodRaw = QStringLiteral("today");
                s.useCustomDates = true;
                s.customFromDate = at(2025, 12, 1, 23, 0);
                s.customToDate = at(2025, 12, 1, 1, 0);
            },
            {r8}},
        {"app is exact", [](auto& s) { s.selectedAppRaw = QStringLiteral("Mail"); }, {r1}},
        {"no app selected: every app", [](auto& s) { s.selectedAppRaw = QString(); }, {r1, r2, r4, r6, r7, r5, r8}},
        {"inline tags need all",
            [](auto& s) {
                // r1 and r2 carry only the first of the two tags, so r4 alone remains.
                s.selectedTagsInline = {QStringLiteral("work"), QStringLiteral("personal")};
            },
            {r4}},
        {"search ignores case", [](auto& s) { s.searchText = QStringLiteral("HELLO"); }, {r1, r2, r7}},
        {"search of a blank is a search", [](auto& s) { s.searchText = QStringLiteral(" "); }, {r1, r2, r4, r7}},
        {"accents count", [](auto& s) { s.searchText = QStringLiteral("cafe"); }, {}},
        {"accented search", [](auto& s) { s.searchText = QStringLiteral("CAFÉ"); }, {r4}},
        {"steps combine",
            [](auto& s) {
                s.filterMode = HistoryFilterMode::tag(QStringLiteral("work"));
                s.selectedAppRaw = QStringLiteral("Zoom");
                s.searchText = QStringLiteral("caf");
            },
            {r4}},
    };
    // One fetch serves every row, since the user is handed to the filter on each call.
    const auto records = all();
    for (const Case& c : cases) {
        // A new state for each row keeps the settings of one row out of the next.
        HistoryFilterState state = HistoryFilterState::restored(HistoryFilterMode::all(), defaults, now());
        c.set(state);
        // Has to precede both checks: the first passes on the account's user, the second relies on
        // the store seeing the change.
        account.setUser(
            c.user ? std::optional<AuthUser>(AuthUser {*c.user, std::nullopt, std::nullopt, false}) : std::nullopt);
        EXPECT_EQ(labels(HistoryFilter::filterRecords(records, state, account.userId(), now())), c.expected) << c.name;
        EXPECT_EQ(storeLabels(state), c.expected) << c.name << " (store)";
    }
}

TEST_F(HistoryPipelineTest, ListsOfTheFilterBarAndSidebarFollowTheOwnerRuleAndTheStore)
{
    // Sorted by code point: the empty name, then capitals, then small letters, so mail comes after
    // Zoom.
    EXPECT_EQ(store->uniqueApps(),
        (QStringList {QString(), QStringLiteral("Mail"), QStringLiteral("Zoom"), QStringLiteral("mail")}));
    // One entry per tag: work and Work are one tag.
    EXPECT_EQ(store->tagCounts(),
        (QList<HistoryFilter::TagCount> {{QStringLiteral("work"), 3}, {QStringLiteral("personal"), 1}}));
    // Without r3 there are seven records: r2 and r5 are meetings and the other five are notes. The
    // unowned r2 is counted.
    const auto counts = store->counts();
    EXPECT_EQ(counts.all, 7) << "the other user's record is not counted";
    EXPECT_EQ(counts.meetings, 2);
    EXPECT_EQ(counts.notes, 5);

    // Caches follow the store and the account.
    add(QStringLiteral("r9"), now())->setTagNames({QStringLiteral("personal")});
    context().save();
    // The counts were read before r9 was saved, so a stale cached value would still be 7.
    EXPECT_EQ(store->counts().all, 8);
    // r9 raises personal from 1 to 2, which leaves it second behind work with 3.
    EXPECT_EQ(store->tagCounts().at(1), (HistoryFilter::TagCount {QStringLiteral("personal"), 2}));
    // Nothing is saved here, so the change of user alone must renew the cached lists. Only r2
    // remains, and the tag now takes its spelling, Work.
    account.setUser(std::nullopt);
    EXPECT_EQ(store->counts().all, 1);
    EXPECT_EQ(store->uniqueApps(), QStringList {QStringLiteral("mail")});
    EXPECT_EQ(store->tagCounts(), (QList<HistoryFilter::TagCount> {{QStringLiteral("Work"), 1}}));
}

TEST(HistoryFilterOrder, TagsByCountThenNameIgnoringCaseAppsByCodePoint)
{
    const QLocale en(QLocale::English);
    using TC = HistoryFilter::TagCount;
    // The higher count goes first, so c with 5 leads. a and B tie at 3 and are ordered by name
    // without regard to case; by code point B would precede a.
    EXPECT_EQ(HistoryFilter::tagCounts({{"a", "B", "c"}, {"a", "B", "c"}, {"a", "B", "c"}, {"c"}, {"c"}}, en),
        (QList<TC> {{"c", 5}, {"a", 3}, {"B", 3}}));
    // unknown and external are left out of the list in any letter case.
    EXPECT_EQ(HistoryFilter::tagCounts({{"apple", "Banana", "unknown", "EXTERNAL"}}, en),
        (QList<TC> {{"apple", 1}, {"Banana", 1}}));
    QList<QStringList> twelve;
    for (int i = 0; i < 12; ++i)
        twelve << QStringList {QStringLiteral("t%1").arg(i, 2, 10, QLatin1Char('0'))};
    // All twelve tags have a count of 1, so only the limit of 8 shortens the list.
    EXPECT_EQ(HistoryFilter::tagCounts(twelve, en, 8).size(), 8);
    EXPECT_EQ(HistoryFilter::tagCounts({{"x", "x"}}, en), (QList<TC> {{"x", 2}})) << "a name listed twice counts twice";
    // A tag's names in other letter cases and with "#" count as the tag, under
    // the first name met; a name that is only "#" is no tag.
    EXPECT_EQ(HistoryFilter::tagCounts({{"zoom"}, {"Zoom", "#"}, {"#Zoom", "work"}, {"ZOOM"}}, en),
        (QList<TC> {{"zoom", 4}, {"work", 1}}));

    // A missing app, Unknown and EXTERNAL are dropped and the second slack is merged with the
    // first. Zoom comes before slack because capitals have lower code points.
    EXPECT_EQ(HistoryFilter::uniqueApps({QStringLiteral("slack"), QStringLiteral("Zoom"), std::nullopt,
                  QStringLiteral("Unknown"), QStringLiteral("EXTERNAL"), QStringLiteral("slack")}),
        (QStringList {QStringLiteral("Zoom"), QStringLiteral("slack")}));
}

TEST(HistoryFilterGrouping, SectionsByDateWithWeekStartsAndBoundaries)
{
    const QTimeZone zone("Europe/Berlin");
    // Times are built in a fixed zone, since days, weeks and months begin at local midnight and
    // must not depend on the machine.
    const auto at = [&](int m, int d, int h, int min = 0, int s = 0) {
        return QDateTime(QDate(2026, m, d), QTime(h, min, s), zone);
    };
    using G = HistoryFilter::DateGroup;
    struct Row {
        const char* name;
        QDateTime now;
        Qt::DayOfWeek firstDay;
        QDateTime created;
        G expected;
    };
    // On this day a Monday week has just begun and the month is almost over.
    const QDateTime monday = at(3, 30, 15, 30);
    // Here the week began on 30 March, before the month did on 1 April, so a date can be in this
    // week without being in this month.
    const QDateTime thursday = at(4, 2, 10, 0);
    // The first group that fits wins, in the order today, yesterday, this week, this month, older.
    // Seen from Monday 30 March, Saturday the 28th is in this week only if weeks start on
    // Saturday. Starting on Sunday, the week begins on the 29th, and the 28th falls to this month.
    const std::vector<Row> rows = {
        {"future is today", monday, Qt::Monday, at(3, 30, 18), G::today},
        {"midnight is today", monday, Qt::Monday, at(3, 30, 0), G::today},
        {"a second before is yesterday", monday, Qt::Monday, at(3, 29, 23, 59, 59), G::yesterday},
        {"week began today: Saturday is this month", monday, Qt::Monday, at(3, 28, 12), G::thisMonth},
        {"Sunday weeks: Saturday is this month", monday, Qt::Sunday, at(3, 28, 12), G::thisMonth},
        {"Saturday weeks: Saturday is this week", monday, Qt::Saturday, at(3, 28, 12), G::thisWeek},
        {"first of month", monday, Qt::Monday, at(3, 1, 0), G::thisMonth},
        {"last month", monday, Qt::Monday, at(2, 28, 23, 59), G::older},
        {"yesterday wins over month start", thursday, Qt::Monday, at(4, 1, 8), G::yesterday},
        {"week reaching into the last month", thursday, Qt::Monday, at(3, 31, 8), G::thisWeek},
        {"week start in last month", thursday, Qt::Monday, at(3, 30, 0), G::thisWeek},
        {"before the week, last month", thursday, Qt::Monday, at(3, 29, 23), G::older},
    };
    for (const Row& row : rows) {
        const auto b = HistoryFilter::dateBoundaries(row.now, row.firstDay);
        EXPECT_EQ(HistoryFilter::groupOf(row.created, b), row.expected) << row.name;
    }

    // Sections come in the fixed order, records keep their input order.
    const auto sections
        = HistoryFilter::groupedByDate({at(1, 5, 9), at(3, 30, 9), at(1, 6, 9), at(3, 29, 9)}, monday, Qt::Monday);
    // Four dates give three sections, as groups without records are left out. ASSERT guards the
    // indexing below.
    ASSERT_EQ(sections.size(), 3u);
    EXPECT_EQ(sections[0].group, G::today);
    EXPECT_EQ(sections[1].group, G::yesterday);
    EXPECT_EQ(sections[2].group, G::older);
    // The indices point into the input: 5 January is 0 and 6 January is 2. The newer date does not
    // move ahead, so callers must pass records already sorted.
    EXPECT_EQ(sections[2].indices, (std::vector<int> {0, 2}));
    EXPECT_TRUE(HistoryFilter::groupedByDate({}, monday, Qt::Monday).empty());
}

TEST_F(HistoryPipelineTest, PeriodsAndRememberedFiltersPerSection)
{
    // 15:30 on the day after the clocks went forward: 7 days back is 15:30 in winter time.
    EXPECT_EQ(*DatePeriods::startDate(DatePeriod::week, now()), at(2026, 3, 23, 15, 30));
    // Seven calendar days cover only 167 elapsed hours here: 604800 - 3600 = 601200 seconds.
    EXPECT_EQ(now().toSecsSinceEpoch() - DatePeriods::startDate(DatePeriod::week, now())->toSecsSinceEpoch(),
        7 * 86400 - 3600);
    EXPECT_EQ(*DatePeriods::startDate(DatePeriod::today, at(2026, 3, 30, 0, 0, 1)), at(2026, 3, 30, 0, 0));
    // The period all has no start date, so callers must check before dereferencing.
    EXPECT_FALSE(DatePeriods::startDate(DatePeriod::all, now()));
    // Raw values are matched with exact letter case, and neither Today nor an empty string falls
    // back to a period at this level.
    EXPECT_EQ(DatePeriods::fromRawValue(QStringLiteral("Today")), std::nullopt);
    EXPECT_EQ(DatePeriods::fromRawValue(QString()), std::nullopt);

    auto notes = HistoryFilterState::restored(HistoryFilterMode::notes(), defaults, now());
    EXPECT_EQ(notes.selectedPeriod(), DatePeriod::all);
    // One month before 30 March would be 30 February, so the day is clamped to the 28th and the
    // clock time is kept.
    EXPECT_EQ(notes.customFromDate, at(2026, 2, 28, 15, 30));
    // The setters write to defaults at once, under a key that ends in the section's name.
    notes.setSelectedPeriod(DatePeriod::month, defaults);
    notes.setSelectedApp(QStringLiteral("Mail"), defaults);
    notes.setSelectedApp(std::nullopt, defaults);
    EXPECT_EQ(defaults.value(QStringLiteral("historyPeriod_notes")).toString(), QStringLiteral("month"));
    // Choosing no app stores an empty value and keeps the key, which replaces the Mail remembered
    // just before.
    EXPECT_TRUE(defaults.contains(QStringLiteral("historyApp_notes")));
    EXPECT_EQ(defaults.value(QStringLiteral("historyApp_notes")).toString(), QString());

    // A tag named all must not share its keys with the section for all records, hence the tag_
    // part in the key.
    auto tagAll = HistoryFilterState::restored(HistoryFilterMode::tag(QStringLiteral("all")), defaults, now());
    tagAll.setSelectedPeriod(DatePeriod::today, defaults);
    tagAll.setSelectedApp(QStringLiteral("Zoom"), defaults);
    EXPECT_EQ(defaults.value(QStringLiteral("historyPeriod_tag_all")).toString(), QStringLiteral("today"));
    EXPECT_EQ(
        HistoryFilterState::restored(HistoryFilterMode::all(), defaults, now()).selectedPeriod(), DatePeriod::all);
    // Remembered filters distinguish the letter case of the tag, although filtering by tag does
    // not.
    EXPECT_EQ(
        HistoryFilterState::restored(HistoryFilterMode::tag(QStringLiteral("All")), defaults, now()).selectedApp(),
        std::nullopt);
    EXPECT_EQ(
        HistoryFilterState::restored(HistoryFilterMode::tag(QStringLiteral("all")), defaults, now()).selectedApp(),
        QStringLiteral("Zoom"));

    // An unknown stored value stays in the state as it is but acts as the period all.
    defaults.setValue(QStringLiteral("historyPeriod_all"), QStringLiteral("year"));
    const auto year = HistoryFilterState::restored(HistoryFilterMode::all(), defaults, now());
    EXPECT_EQ(year.selectedPeriodRaw, QStringLiteral("year"));
    EXPECT_EQ(year.selectedPeriod(), DatePeriod::all);
}

TEST_F(HistoryPipelineTest, EmptyStateAndPeriodLabel)
{
    auto s = HistoryFilterState::restored(HistoryFilterMode::all(), defaults, now());
    EXPECT_EQ(HistoryFilter::emptyStateActionTitleKey(s), QStringLiteral("history.openSettings"));
    // With the wrong letter case this is no known period, so it does not count as an active filter
    // and the settings action stays.
    s.selectedPeriodRaw = QStringLiteral("Today");
    EXPECT_EQ(HistoryFilter::emptyStateActionTitleKey(s), QStringLiteral("history.openSettings"));
    // A known period is an active filter, so the action goes, but the general message stays; only
    // a search has a message of its own.
    s.selectedPeriodRaw = QStringLiteral("today");
    EXPECT_EQ(HistoryFilter::emptyStateActionTitleKey(s), std::nullopt);
    EXPECT_EQ(HistoryFilter::emptyStateMessageKey(s), QStringLiteral("history.empty.description"));
    s.selectedPeriodRaw = QStringLiteral("all");
    // A single blank counts as a search here, in line with the filter itself.
    s.searchText = QStringLiteral(" ");
    EXPECT_EQ(HistoryFilter::emptyStateActionTitleKey(s), std::nullopt);
    EXPECT_EQ(HistoryFilter::emptyStateMessageKey(s), QStringLiteral("history.noSearchResults"));
    // With the search cleared and the period back at all, the section alone is what withholds the
    // action.
    s.searchText.clear();
    s.filterMode = HistoryFilterMode::notes();
    EXPECT_EQ(HistoryFilter::emptyStateActionTitleKey(s), std::nullopt);

    const QLocale en(QLocale::English);
    s.useCustomDates = true;
    // The dates are given in reverse and the label puts them in order. The year appears once, at
    // the end, when both dates share it.
    s.customFromDate = at(2026, 3, 17);
    s.customToDate = at(2026, 3, 3);
    EXPECT_EQ(HistoryFilter::periodMenuLabel(s, en), QStringLiteral("Mar 3 \u2013 Mar 17, 2026"));
    s.customFromDate = at(2025, 12, 20);
    s.customToDate = at(2026, 1, 5);
    EXPECT_EQ(HistoryFilter::periodMenuLabel(s, en), QStringLiteral("Dec 20, 2025 \u2013 Jan 5, 2026"));
    // A single day is still written as a range from that day to itself.
    s.customToDate = s.customFromDate;
    EXPECT_EQ(HistoryFilter::periodMenuLabel(s, en), QStringLiteral("Dec 20 \u2013 Dec 20, 2025"));
}
