#pragma once

#include "Data/Persistence/FetchDescriptor.h"
#include "Features/History/DatePeriod.h"

#include <QDateTime>
#include <QList>
#include <QLocale>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

class TranscriptionRecord;
class UserDefaults;

// The section a history page shows: all records, notes (dictations), meetings, or
// the records of one tag. Two modes are equal when the cases are equal and, for a
// tag, the names are equal character for character.
class HistoryFilterMode {
public:
    enum class Kind { all, notes, meetings, tag };

    static HistoryFilterMode all() { return HistoryFilterMode(Kind::all, {}); }
    static HistoryFilterMode notes() { return HistoryFilterMode(Kind::notes, {}); }
    static HistoryFilterMode meetings() { return HistoryFilterMode(Kind::meetings, {}); }
    static HistoryFilterMode tag(const QString& name) { return HistoryFilterMode(Kind::tag, name); }

    Kind kind() const { return m_kind; }
    // The tag's name as written (empty for the other cases).
    const QString& tagName() const { return m_tag; }
    // Suffix of the remembered filter keys: "all", "notes", "meetings", "tag_" + name.
    QString storageKey() const;

    bool operator==(const HistoryFilterMode& other) const = default;

private:
    HistoryFilterMode(Kind kind, QString tag)
        : m_kind(kind)
        , m_tag(std::move(tag))
    {
    }
    Kind m_kind;
    QString m_tag;
};

// The filter state of one history page. The period and the application are
// remembered per section in the standard defaults ("historyPeriod_" and
// "historyApp_" + storage key); the rest lives as long as the page.
struct HistoryFilterState {
    HistoryFilterMode filterMode = HistoryFilterMode::all();
    QString selectedPeriodRaw = QStringLiteral("all");
    QString selectedAppRaw;
    QString searchText;
    QSet<QString> selectedTagsInline;
    bool useCustomDates = false;
    QDateTime customFromDate;
    QDateTime customToDate;

    // A new page's state: custom range from 30 calendar days before now to now, the
    // remembered period and application of the section (else "all" and none).
    static HistoryFilterState restored(
        const HistoryFilterMode& mode, const UserDefaults& defaults, const QDateTime& now);
    static QString periodKey(const HistoryFilterMode& mode);
    static QString appKey(const HistoryFilterMode& mode);

    // A stored text that names no period reads as all.
    DatePeriod selectedPeriod() const;
    // Stores the raw value, then writes it to the section's period key.
    void setSelectedPeriod(DatePeriod period, UserDefaults& defaults);
    std::optional<QString> selectedApp() const;
    // Stores the name (empty for none), then writes the same text to the app key.
    void setSelectedApp(const std::optional<QString>& app, UserDefaults& defaults);
};

// The history list's data road: which records a page shows and the lists its
// filter bar offers. The list itself runs as one store query (owner, mode,
// dates, application and search as bound predicates, newest first); tags are
// then checked on the rows. filterRecords() is the same pipeline over records in
// memory, step by step; both give the same result.
namespace HistoryFilter {

// Source applications and tags never shown ("external", "unknown", any case).
bool isHiddenName(const QString& name);

// A record is visible to the user it belongs to; a record without owner (empty
// userId) to everyone; with nobody signed in only those.
bool isVisible(const QString& recordUserId, const std::optional<QString>& currentUserId);
Predicate ownerPredicate(const std::optional<QString>& currentUserId);

// The range of createdAt the state admits, in now's time zone: [start, end).
struct DateRange {
    std::optional<QDateTime> start;
    std::optional<QDateTime> end;
};
DateRange dateRange(const HistoryFilterState& state, const QDateTime& now);

// The store query of a page: every step but the tags, sorted by createdAt newest first.
FetchDescriptor listDescriptor(
    const HistoryFilterState& state, const std::optional<QString>& currentUserId, const QDateTime& now);
// Tag names a record must carry: the section's tag and the inline tags.
QSet<QString> requiredTags(const HistoryFilterState& state);
// Whether the names hold every required tag (one tag per name, TagName).
bool carriesAll(const QStringList& tagNames, const QSet<QString>& required);

// The pipeline over records already in newest-first order.
std::vector<std::shared_ptr<TranscriptionRecord>> filterRecords(
    const std::vector<std::shared_ptr<TranscriptionRecord>>& records, const HistoryFilterState& state,
    const std::optional<QString>& currentUserId, const QDateTime& now);

// Distinct present source applications (the empty text counts), hidden names
// dropped, in code-point order.
QStringList uniqueApps(const QList<std::optional<QString>>& sourceApps);

struct TagCount {
    QString name;
    qint64 count = 0;
    bool operator==(const TagCount&) const = default;
};
// Occurrences per tag over the given tag lists (hidden names skipped), a tag's
// names in other letter cases or with "#" counted under the first one met,
// ordered by count, then by name under the locale's case-insensitive collation;
// at most `limit` entries (all with a negative limit).
QList<TagCount> tagCounts(const QList<QStringList>& tagLists, const QLocale& locale, int limit = -1);
// The same over distinct tag lists, each held by a number of records.
struct TagList {
    QStringList names;
    qint64 records = 1;
};
QList<TagCount> tagCounts(const QList<TagList>& tagLists, const QLocale& locale, int limit = -1);

// Sections of the list by date.
enum class DateGroup { today, yesterday, thisWeek, thisMonth, older };
QString groupTitleKey(DateGroup group);
struct DateBoundaries {
    QDateTime today;
    QDateTime yesterday;
    QDateTime week;
    QDateTime month;
};
// Local midnights of today, yesterday, the week's first day (firstDayOfWeek) and
// the month's first day, in now's time zone.
DateBoundaries dateBoundaries(const QDateTime& now, Qt::DayOfWeek firstDayOfWeek);
DateGroup groupOf(const QDateTime& createdAt, const DateBoundaries& boundaries);
struct DateSection {
    DateGroup group;
    std::vector<int> indices; // positions in the input list, in input order
};
// The non-empty sections in the fixed order today … older.
std::vector<DateSection> groupedByDate(
    const std::vector<QDateTime>& createdAts, const QDateTime& now, Qt::DayOfWeek firstDayOfWeek);

// The empty state's description key and, only for an unnarrowed all-records page,
// its action title key.
QString emptyStateMessageKey(const HistoryFilterState& state);
std::optional<QString> emptyStateActionTitleKey(const HistoryFilterState& state);

// The period button's label: the period's title, or the custom range in order,
// "MMM d – MMM d, yyyy" (the first year only when the years differ).
QString periodMenuLabel(const HistoryFilterState& state, const QLocale& locale);

} // namespace HistoryFilter
