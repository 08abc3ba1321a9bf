#pragma once

#include <QString>
#include <QVariant>
#include <QVariantList>

#include <memory>
#include <optional>
#include <vector>

struct EntitySchema;

// A condition on the fields of one entity, turned into SQL with every value bound as a
// parameter. Fields are named as in the entity's schema ("userId", "createdAt"); a name
// the schema does not know makes the fetch fail. A default-constructed predicate
// matches every object.
class Predicate {
public:
    Predicate() = default;

    // `field == value`; an invalid QVariant compares with "absent".
    static Predicate equals(const QString& field, const QVariant& value);
    static Predicate notEquals(const QString& field, const QVariant& value);
    static Predicate lessThan(const QString& field, const QVariant& value);
    static Predicate lessOrEqual(const QString& field, const QVariant& value);
    static Predicate greaterThan(const QString& field, const QVariant& value);
    static Predicate greaterOrEqual(const QString& field, const QVariant& value);
    static Predicate isIn(const QString& field, const QVariantList& values);
    static Predicate isNull(const QString& field);
    static Predicate isNotNull(const QString& field);
    // The text field contains `text`, ignoring letter case (Unicode case folding). The
    // text is matched literally: no character of it is a wildcard. An absent field
    // contains nothing; every present text contains the empty text.
    // On a field marked textIndexed, a needle of three or more characters is first
    // looked up in the store's trigram index, which narrows the rows the comparison
    // reads; the result is the same as reading every row.
    static Predicate contains(const QString& field, const QString& text);
    // The same condition, always answered by reading every row (no index).
    static Predicate containsByScan(const QString& field, const QString& text);

    friend Predicate operator&&(const Predicate& a, const Predicate& b);
    friend Predicate operator||(const Predicate& a, const Predicate& b);
    friend Predicate operator!(const Predicate& a);

    bool isEmpty() const { return !m_node; }

    struct Sql {
        QString text;
        QVariantList bindings;
    };
    // How a text index lookup takes part in the query: its matches drive the query
    // (best when every matching row is read), or each row, read in another order,
    // is only checked to be among them (best when an ordered walk with a limit stops
    // early: the first twenty of forty thousand matches need not all be read and sorted).
    enum class IndexLookup { drive, filter };
    // SQL of the condition for the entity's table. Throws PersistenceError for an
    // unknown field.
    Sql toSql(const EntitySchema& entity, IndexLookup lookup = IndexLookup::drive) const;

    struct Node;

private:
    explicit Predicate(std::shared_ptr<const Node> node)
        : m_node(std::move(node))
    {
    }
    std::shared_ptr<const Node> m_node;
};

// The store's search index of an entity: an FTS5 table with a trigram tokenizer,
// one column per textIndexed field holding the field's text folded by
// foldForSearchIndex(), its row ids those of the entity's table.
namespace SearchIndex {
QString tableName(const EntitySchema& entity);
// A needle shorter than this (in characters, after folding) is answered by a scan.
inline constexpr int minimumNeedleLength = 3;
// The index's segments are not merged by the writes themselves (its automerge
// is off): each automatic merge does all the work of many writes at once, tens
// of milliseconds for a large history. Each save that writes the index instead
// merges a share of segments written before, in proportion to the text it
// indexed, so the work is spread evenly over the saves; FTS5's crisis merge
// stays as a backstop. A trigram index takes about two bytes a character, so
// a page of merging for every indexedCharactersPerMergePage characters merges
// about six times what the save wrote, enough to keep up with the levels of
// a large index (with less, a first sync of thousands of meetings falls
// behind until a crisis merge holds one save for tens of milliseconds); a
// save of little text still merges a few pages, and one save no more than
// the largest share.
inline constexpr qsizetype indexedCharactersPerMergePage = 375;
inline constexpr int minimumMergePagesPerSave = 8;
inline constexpr int maximumMergePagesPerSave = 128;
// The pages a save that indexed `characters` characters of text merges.
int mergePagesForSave(qsizetype characters);
} // namespace SearchIndex

struct SortDescriptor {
    QString field;
    bool ascending = true;
};

// What to fetch: a condition, an order (ties are broken by the order of insertion),
// and an optional limit and offset.
struct FetchDescriptor {
    Predicate predicate;
    std::vector<SortDescriptor> sortBy;
    std::optional<int> fetchLimit;
    int fetchOffset = 0;
};
