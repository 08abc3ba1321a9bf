/*
 * Turns a page's filter state into a store query, applies the same conditions to records in
 * memory, and derives what surrounds the list: application and tag menus, date sections,
 * empty-state keys and the period label. listDescriptor() and filterRecords() share dateRange(),
 * but each writes out the owner, mode, application and search steps itself, so a change to one of
 * these belongs in both. Tags stay out of the query; its caller passes requiredTags() to
 * carriesAll() for the fetched rows. The chosen period and application pass through UserDefaults
 * under keys built from the section, while the current time always comes in as a parameter.
 */
#include "Features/History/HistoryFilter.h"

#include "Core/UserDefaults.h"
#include "Data/Models/TagName.h"
#include "Data/Models/TranscriptionRecord.h"

#include <QCollator>
#include <QHash>
#include <QTimeZone>

#include <algorithm>

QString HistoryFilterMode::storageKey() const
{
    switch (m_kind) {
    case Kind::all: return QStringLiteral("all");
    case Kind::notes: return QStringLiteral("notes");
    case Kind::meetings: return QStringLiteral("meetings");
    case Kind::tag: break;
    }
    // The prefix keeps a tag called "all" ("tag_all") apart from the section "all". The name goes
    // in unchanged, so "Work" and "work" remember their filters separately.
    return QStringLiteral("tag_") + m_tag;
}

QString HistoryFilterState::periodKey(const HistoryFilterMode& mode)
{
    return QStringLiteral("historyPeriod_") + mode.storageKey();
}

QString HistoryFilterState::appKey(const HistoryFilterMode& mode)
{
    return QStringLiteral("historyApp_") + mode.storageKey();
}

HistoryFilterState HistoryFilterState::restored(
    const HistoryFilterMode& mode, const UserDefaults& defaults, const QDateTime& now)
{
    HistoryFilterState state;
    state.filterMode = mode;
    // If the subtraction gives no valid time, the range starts at now, which dateRange() widens to
    // the whole current day.
    const QDateTime monthAgo = now.addDays(-30);
    state.customFromDate = monthAgo.isValid() ? monthAgo : now;
    state.customToDate = now;
    // A missing key gives an invalid QVariant and so "all", while a stored text is taken over
    // unchecked; selectedPeriod() decides later whether it names a period.
    const QVariant period = defaults.value(periodKey(mode));
    state.selectedPeriodRaw = period.isValid() ? period.toString() : QStringLiteral("all");
    state.selectedAppRaw = defaults.value(appKey(mode)).toString();
    return state;
}

DatePeriod HistoryFilterState::selectedPeriod() const
{
    return DatePeriods::fromRawValue(selectedPeriodRaw).value_or(DatePeriod::all);
}

void HistoryFilterState::setSelectedPeriod(DatePeriod period, UserDefaults& defaults)
{
    // filterMode chooses the key, so it must already hold the page's section when a setter runs,
    // or the choice is remembered for another one.
    selectedPeriodRaw = DatePeriods::rawValue(period);
    defaults.setValue(periodKey(filterMode), selectedPeriodRaw);
}

std::optional<QString> HistoryFilterState::selectedApp() const
{
    if (selectedAppRaw.isEmpty())
        return std::nullopt;
    return selectedAppRaw;
}

void HistoryFilterState::setSelectedApp(const std::optional<QString>& app, UserDefaults& defaults)
{
    // No application is written as empty text, which selectedApp() reads back as no filter, so the
    // key needs no removal.
    selectedAppRaw = app.value_or(QString());
    defaults.setValue(appKey(filterMode), selectedAppRaw);
}

bool HistoryFilter::isHiddenName(const QString& name)
{
    // The whole name has to match: "External" is hidden, "External mic" is not.
    const QString lower = name.toLower();
    return lower == QLatin1String("external") || lower == QLatin1String("unknown");
}

bool HistoryFilter::isVisible(const QString& recordUserId, const std::optional<QString>& currentUserId)
{
    // With nobody signed in the right side is false before the optional is dereferenced.
    // ownerPredicate() states the same rule for the store, so the two must change together.
    return recordUserId.isEmpty() || (currentUserId && recordUserId == *currentUserId);
}

Predicate HistoryFilter::ownerPredicate(const std::optional<QString>& currentUserId)
{
    // The detour through QLatin1String makes a QString that is not null. Qt SQL binds a null
    // QString as NULL, and an SQL equality with NULL matches no row.
    const Predicate unowned = Predicate::equals(QStringLiteral("userId"), QString(QLatin1String("")));
    if (!currentUserId)
        return unowned;
    return Predicate::equals(QStringLiteral("userId"), *currentUserId) || unowned;
}

HistoryFilter::DateRange HistoryFilter::dateRange(const HistoryFilterState& state, const QDateTime& now)
{
    DateRange range;
    if (state.useCustomDates) {
        // Both custom times are reduced to calendar days in now's zone, after swapping them if
        // they were picked in reverse. From March 5, 18:00 to March 3, 09:00 becomes March 3,
        // 00:00 up to but not including March 6, 00:00, so all of March 5 is inside.
        const QTimeZone zone = now.timeZone();
        const bool ordered = state.customFromDate <= state.customToDate;
        const QDateTime earlier = ordered ? state.customFromDate : state.customToDate;
        const QDateTime later = ordered ? state.customToDate : state.customFromDate;
        range.start = earlier.toTimeZone(zone).date().startOfDay(zone);
        // The day after the later date, as a calendar day (DST-safe), not 24 hours.
        const QDateTime end = later.toTimeZone(zone).date().addDays(1).startOfDay(zone);
        // Without a valid following midnight the range closes at now, so it never loses its upper
        // bound.
        range.end = end.isValid() ? end : now;
        return range;
    }
    // A preset period sets no end, so a record dated after now still passes.
    range.start = DatePeriods::startDate(state.selectedPeriod(), now);
    return range;
}

FetchDescriptor HistoryFilter::listDescriptor(
    const HistoryFilterState& state, const std::optional<QString>& currentUserId, const QDateTime& now)
{
    Predicate p = ownerPredicate(currentUserId);
    // A tag section adds no condition here, so the query returns more rows than the page shows
    // until requiredTags() has been checked on them.
    switch (state.filterMode.kind()) {
    case HistoryFilterMode::Kind::notes: p = p && Predicate::equals(QStringLiteral("isMeetingMode"), false); break;
    case HistoryFilterMode::Kind::meetings: p = p && Predicate::equals(QStringLiteral("isMeetingMode"), true); break;
    case HistoryFilterMode::Kind::all:
    case HistoryFilterMode::Kind::tag: break;
    }
    const DateRange range = dateRange(state, now);
    // At or after start and strictly before end: a record made exactly at the closing midnight
    // belongs to the next day and stays out.
    if (range.start)
        p = p && Predicate::greaterOrEqual(QStringLiteral("createdAt"), *range.start);
    if (range.end)
        p = p && Predicate::lessThan(QStringLiteral("createdAt"), *range.end);
    if (const auto app = state.selectedApp())
        p = p && Predicate::equals(QStringLiteral("sourceApp"), *app);
    // The search text is used as typed, without trimming, so a lone space is a search too.
    if (!state.searchText.isEmpty())
        p = p && Predicate::contains(QStringLiteral("text"), state.searchText);
    FetchDescriptor descriptor;
    descriptor.predicate = p;
    // The false asks for descending order, which puts the newest record first.
    descriptor.sortBy = {{QStringLiteral("createdAt"), false}};
    return descriptor;
}

QSet<QString> HistoryFilter::requiredTags(const HistoryFilterState& state)
{
    // The set compares exact spelling, so "Work" from the section and "work" from the inline tags
    // can both be in it. carriesAll() then simply tests each.
    QSet<QString> tags = state.selectedTagsInline;
    if (state.filterMode.kind() == HistoryFilterMode::Kind::tag)
        tags.insert(state.filterMode.tagName());
    return tags;
}

bool HistoryFilter::carriesAll(const QStringList& tagNames, const QSet<QString>& required)
{
    // With nothing required the loop does not run and every record passes.
    for (const QString& tag : required) {
        if (!TagName::contains(tagNames, tag))
            return false;
    }
    return true;
}

std::vector<std::shared_ptr<TranscriptionRecord>> HistoryFilter::filterRecords(
    const std::vector<std::shared_ptr<TranscriptionRecord>>& records, const HistoryFilterState& state,
    const std::optional<QString>& currentUserId, const QDateTime& now)
{
    std::vector<std::shared_ptr<TranscriptionRecord>> out;
    // The range and the application are worked out once, so all records are measured against the
    // same bounds.
    const DateRange range = dateRange(state, now);
    const auto app = state.selectedApp();
    for (const auto& record : records) {
        if (!isVisible(record->userId(), currentUserId))
            continue;
        // Inside this switch, continue moves on to the next record, while break only leaves the
        // switch and lets the remaining checks run.
        switch (state.filterMode.kind()) {
        case HistoryFilterMode::Kind::notes:
            if (record->isMeetingMode())
                continue;
            break;
        case HistoryFilterMode::Kind::meetings:
            if (!record->isMeetingMode())
                continue;
            break;
        case HistoryFilterMode::Kind::tag:
            if (!TagName::contains(record->tagNames(), state.filterMode.tagName()))
                continue;
            break;
        case HistoryFilterMode::Kind::all: break;
        }
        const QDateTime created = record->createdAt();
        if (range.start && created < *range.start)
            continue;
        if (range.end && !(created < *range.end))
            continue;
        // The name must match exactly, including letter case. A chosen application is never empty,
        // so a record without one is dropped here.
        if (app && record->sourceApp() != app)
            continue;
        // The section's own tag was tested in the switch, so only the inline tags remain; together
        // they are the set requiredTags() builds.
        if (!carriesAll(record->tagNames(), state.selectedTagsInline))
            continue;
        if (!state.searchText.isEmpty() && !record->text().contains(state.searchText, Qt::CaseInsensitive))
            continue;
        out.push_back(record);
    }
    return out;
}

QStringList HistoryFilter::uniqueApps(const QList<std::optional<QString>>& sourceApps)
{
    QSet<QString> seen;
    QStringList apps;
    for (const auto& app : sourceApps) {
        // Repeats are found by exact spelling, so "Mail" and "mail" stay two entries, unlike tags
        // in tagCounts().
        if (!app || isHiddenName(*app) || seen.contains(*app))
            continue;
        seen.insert(*app);
        apps << *app;
    }
    // QString's operator< ignores the locale and puts capitals before small letters: "Zoom" comes
    // before "apple".
    std::sort(apps.begin(), apps.end(), [](const QString& a, const QString& b) { return a < b; });
    return apps;
}

QList<HistoryFilter::TagCount> HistoryFilter::tagCounts(
    const QList<QStringList>& tagLists, const QLocale& locale, int limit)
{
    // Each list stands for one record here, so the weighted overload does the counting.
    QList<TagList> lists;
    lists.reserve(tagLists.size());
    for (const QStringList& names : tagLists)
        lists.append({names, 1});
    return tagCounts(lists, locale, limit);
}

QList<HistoryFilter::TagCount> HistoryFilter::tagCounts(
    const QList<TagList>& tagLists, const QLocale& locale, int limit)
{
    // One entry per tag: the names of one tag in other letter cases (or with
    // "#") count together, under the first of them met.
    QHash<QString, qint64> counts;
    // A QHash has no dependable iteration order, so order records the keys as they are first met.
    // The stable sort below falls back on that order for full ties.
    QHash<QString, QString> shownNames;
    QStringList order;
    for (const TagList& list : tagLists) {
        for (const QString& name : list.names) {
            if (isHiddenName(name))
                continue;
            const QString key = TagName::key(name);
            if (key.isEmpty())
                continue;
            // A list adds its number of records for each name in it: "Work" held by 3 records and
            // "work" by 2 give one entry "Work" with 5. Two spellings of a tag within one list add
            // that number twice.
            auto it = counts.find(key);
            if (it == counts.end()) {
                counts.insert(key, list.records);
                shownNames.insert(key, name);
                order << key;
            } else {
                *it += list.records;
            }
        }
    }
    QList<TagCount> entries;
    entries.reserve(order.size());
    for (const QString& key : order)
        entries.append({shownNames.value(key), counts.value(key)});
    QCollator collator(locale);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // Larger counts come first and names decide between equal counts. Names the collator finds
    // equal keep the order in which they were met, so the result is repeatable.
    std::stable_sort(entries.begin(), entries.end(), [&](const TagCount& a, const TagCount& b) {
        if (a.count != b.count)
            return a.count > b.count;
        return collator.compare(a.name, b.name) < 0;
    });
    // The cut follows the sort, so the most frequent tags survive. A limit of 0 gives an empty
    // list.
    if (limit >= 0 && entries.size() > limit)
        entries.resize(limit);
    return entries;
}

QString HistoryFilter::groupTitleKey(DateGroup group)
{
    switch (group) {
    case DateGroup::today: return QStringLiteral("history.today");
    case DateGroup::yesterday: return QStringLiteral("history.yesterday");
    case DateGroup::thisWeek: return QStringLiteral("history.thisWeek");
    case DateGroup::thisMonth: return QStringLiteral("history.thisMonth");
    case DateGroup::older: break;
    }
    return QStringLiteral("history.older");
}

HistoryFilter::DateBoundaries HistoryFilter::dateBoundaries(const QDateTime& now, Qt::DayOfWeek firstDayOfWeek)
{
    const QTimeZone zone = now.timeZone();
    const QDate today = now.date();
    // Days back to the start of the week, with Qt counting Monday as 1 and Sunday as 7. On a
    // Wednesday, a Monday start gives (3 - 1 + 7) % 7 = 2 and a Sunday start (3 - 7 + 7) % 7 = 3.
    // Adding 7 keeps the left operand from going negative.
    const int sinceWeekStart = (today.dayOfWeek() - int(firstDayOfWeek) + 7) % 7;
    return {today.startOfDay(zone), today.addDays(-1).startOfDay(zone), today.addDays(-sinceWeekStart).startOfDay(zone),
        QDate(today.year(), today.month(), 1).startOfDay(zone)};
}

HistoryFilter::DateGroup HistoryFilter::groupOf(const QDateTime& createdAt, const DateBoundaries& b)
{
    // The first boundary reached wins, so the order of the tests matters: the boundaries need not
    // descend. On Wednesday, April 2, with weeks starting on Monday, the week begins on March 31,
    // before the month does, and a record of March 31 counts as this week. Times after now count
    // as today.
    if (createdAt >= b.today)
        return DateGroup::today;
    if (createdAt >= b.yesterday)
        return DateGroup::yesterday;
    if (createdAt >= b.week)
        return DateGroup::thisWeek;
    if (createdAt >= b.month)
        return DateGroup::thisMonth;
    return DateGroup::older;
}

std::vector<HistoryFilter::DateSection> HistoryFilter::groupedByDate(
    const std::vector<QDateTime>& createdAts, const QDateTime& now, Qt::DayOfWeek firstDayOfWeek)
{
    // The boundaries are fixed once for the whole pass, so entries cannot be split between two
    // different days.
    const DateBoundaries b = dateBoundaries(now, firstDayOfWeek);
    std::vector<DateSection> sections;
    for (DateGroup group :
        {DateGroup::today, DateGroup::yesterday, DateGroup::thisWeek, DateGroup::thisMonth, DateGroup::older})
        sections.push_back({group, {}});
    // One pass over instants: the boundaries are turned into milliseconds once.
    const qint64 limits[] = {b.today.toMSecsSinceEpoch(), b.yesterday.toMSecsSinceEpoch(), b.week.toMSecsSinceEpoch(),
        b.month.toMSecsSinceEpoch()};
    for (int i = 0; i < int(createdAts.size()); ++i) {
        const qint64 at = createdAts[size_t(i)].toMSecsSinceEpoch();
        // The numbers 0 to 4 are positions in sections, and 0 to 3 also in limits, so both must
        // keep the same order. 4 is the older section, kept when no limit is reached. The tests
        // follow the order of groupOf() and must change with it.
        size_t group = 4;
        for (size_t g = 0; g < 4; ++g) {
            if (at >= limits[g]) {
                group = g;
                break;
            }
        }
        sections[group].indices.push_back(i);
    }
    // Empty sections go only after the loop, because until then a section is found by its
    // position.
    std::erase_if(sections, [](const DateSection& s) { return s.indices.empty(); });
    return sections;
}

QString HistoryFilter::emptyStateMessageKey(const HistoryFilterState& state)
{
    return state.searchText.isEmpty() ? QStringLiteral("history.empty.description")
                                      : QStringLiteral("history.noSearchResults");
}

std::optional<QString> HistoryFilter::emptyStateActionTitleKey(const HistoryFilterState& state)
{
    if (state.filterMode.kind() == HistoryFilterMode::Kind::all && state.selectedPeriod() == DatePeriod::all
        && state.searchText.isEmpty())
        return QStringLiteral("history.openSettings");
    return std::nullopt;
}

QString HistoryFilter::periodMenuLabel(const HistoryFilterState& state, const QLocale& locale)
{
    if (!state.useCustomDates)
        return DatePeriods::title(state.selectedPeriod());
    // Dates picked in reverse are swapped as in dateRange(), so the label reads from earlier to
    // later.
    const bool ordered = state.customFromDate <= state.customToDate;
    const QDate a = (ordered ? state.customFromDate : state.customToDate).date();
    const QDate b = (ordered ? state.customToDate : state.customFromDate).date();
    const QString withYear = QStringLiteral("MMM d, yyyy");
    // In English, March 3 to April 5, 2026 reads "Mar 3 – Apr 5, 2026", and a range over New Year
    // reads "Dec 28, 2025 – Jan 3, 2026". The locale supplies the month names, but the order of
    // the parts is fixed by the pattern.
    const QString first = locale.toString(a, a.year() == b.year() ? QStringLiteral("MMM d") : withYear);
    return first + QStringLiteral(" \u2013 ") + locale.toString(b, withYear);
}
