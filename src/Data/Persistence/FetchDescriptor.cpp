/*
 * Turns conditions on an entity's fields into SQL with the values kept apart as bindings. The
 * static builders and the operators only assemble a tree of constant nodes; field names are not
 * checked until toSql() walks that tree against a given entity. Text and bindings grow side by
 * side during the walk, so the nth value belongs to the nth question mark, and a branch must
 * append both in the same order. The name of an entity's search table and the amount of index
 * merging per save are worked out here too.
 */
#include "Data/Persistence/FetchDescriptor.h"

#include <algorithm>

#include "Data/Persistence/EntitySchema.h"
#include "Data/Persistence/PersistenceError.h"
#include "Data/Persistence/StoreValueCodec.h"
#include "Data/Persistence/TextSearchFunction.h"

// Which members count depends on the kind: Compare keeps its SQL operator in op and one value,
// Contains one value and "scan" or nothing in op, In a whole list, Not just left, And and Or both
// sides. Combined predicates share their operands' nodes, so a node must not change once a
// Predicate holds it.
struct Predicate::Node {
    enum class Kind { Compare, In, IsNull, IsNotNull, Contains, And, Or, Not };
    Kind kind;
    QString field;
    QString op;
    QVariantList values;
    std::shared_ptr<const Node> left;
    std::shared_ptr<const Node> right;
};

namespace {

using Node = Predicate::Node;

// Column names in the SQL come from the schema entry found here, not from the caller's string. The
// reference points into entity.properties and lasts only as long as that vector is left alone.
const PropertyDescription& propertyOf(const EntitySchema& entity, const QString& field)
{
    const int index = entity.indexOf(field);
    if (index < 0)
        throw PersistenceError(QStringLiteral("ModelContext"), 0,
                               QStringLiteral("Unknown field in predicate of %1").arg(entity.entityName));
    return entity.properties[size_t(index)];
}

// Does not double quotes inside the name, so it is meant for schema names that contain none.
QString quoted(const QString& identifier)
{
    return QLatin1Char('"') + identifier + QLatin1Char('"');
}

void build(const Node& node, const EntitySchema& entity, Predicate::IndexLookup lookup, Predicate::Sql& out)
{
    switch (node.kind) {
    case Node::Kind::Compare: {
        const PropertyDescription& p = propertyOf(entity, node.field);
        const QVariant stored = StoreValueCodec::toStore(p.type, node.values.value(0));
        // In SQL, = and <> against NULL yield NULL and select no row, so an absent value needs the
        // IS NULL forms. These add no question mark and so no binding.
        if (stored.isNull()) {
            // Comparing with "absent": only equality and inequality mean anything; an
            // ordering against absent matches nothing.
            if (node.op == QLatin1String("="))
                out.text += quoted(p.columnName()) + QStringLiteral(" IS NULL");
            else if (node.op == QLatin1String("<>"))
                out.text += quoted(p.columnName()) + QStringLiteral(" IS NOT NULL");
            else
                out.text += QStringLiteral("0");
            return;
        }
        if (node.op == QLatin1String("<>")) {
            // Absent differs from every present value.
            out.text += QStringLiteral("(") + quoted(p.columnName()) + QStringLiteral(" IS NULL OR ")
                + quoted(p.columnName()) + QStringLiteral(" <> ?)");
        } else {
            // The operator goes into the text as it is; it must be one of the literals the
            // builders below pass to compare().
            out.text += quoted(p.columnName()) + QLatin1Char(' ') + node.op + QStringLiteral(" ?");
        }
        out.bindings << stored;
        return;
    }
    case Node::Kind::In: {
        // Answered before the field is looked up: operator! relies on this, as its match-nothing
        // node has no field name.
        if (node.values.isEmpty()) {
            out.text += QStringLiteral("0");
            return;
        }
        const PropertyDescription& p = propertyOf(entity, node.field);
        QStringList marks;
        for (const QVariant& v : node.values) {
            marks << QStringLiteral("?");
            out.bindings << StoreValueCodec::toStore(p.type, v);
        }
        out.text += quoted(p.columnName()) + QStringLiteral(" IN (") + marks.join(QLatin1Char(',')) + QLatin1Char(')');
        return;
    }
    case Node::Kind::IsNull:
        out.text += quoted(propertyOf(entity, node.field).columnName()) + QStringLiteral(" IS NULL");
        return;
    case Node::Kind::IsNotNull:
        out.text += quoted(propertyOf(entity, node.field).columnName()) + QStringLiteral(" IS NOT NULL");
        return;
    case Node::Kind::Contains: {
        const PropertyDescription& p = propertyOf(entity, node.field);
        const QString needle = node.values.value(0).toString();
        const QString folded = foldForSearchIndex(needle);
        // Counts code points, not UTF-16 units: two emoji have a QString size of 4 but count as 2,
        // too short to form a trigram, so they are scanned for.
        const bool indexed = p.textIndexed && node.op != QLatin1String("scan")
            && folded.toUcs4().size() >= SearchIndex::minimumNeedleLength;
        if (indexed) {
            // The trigram index finds the rows whose folded text holds the folded needle
            // (a phrase of at least one trigram is a substring match); the comparison
            // then decides on those rows alone.
            // To filter, a unary plus keeps the planner from looking rows up by these keys.
            const QString index = quoted(SearchIndex::tableName(entity));
            // Inside an FTS5 quoted phrase a double quote is written twice: a"b is sent as "a""b".
            // The quoting also keeps words such as OR or NOT in the needle from acting as query
            // operators.
            QString phrase = folded;
            phrase.replace(QLatin1Char('"'), QStringLiteral("\"\""));
            out.text += (lookup == Predicate::IndexLookup::filter ? QStringLiteral("(+Z_PK IN (SELECT rowid FROM ")
                                                                  : QStringLiteral("(Z_PK IN (SELECT rowid FROM "))
                + index + QStringLiteral(" WHERE ") + index + QStringLiteral(" MATCH ?) AND ");
            // The column prefix confines the match to this field, since the index has a column for
            // each textIndexed field. It is bound before the needle because its question mark
            // comes first.
            out.bindings << QVariant(p.columnName() + QStringLiteral(" : \"") + phrase + QLatin1Char('"'));
        }
        out.text += QStringLiteral("murmelo_contains(") + quoted(p.columnName()) + QStringLiteral(", ?)");
        // The needle goes in unfolded here, unlike in the phrase above. A null QString would be
        // bound as SQL NULL, so it is replaced by an empty text.
        out.bindings << QVariant(needle.isNull() ? QStringLiteral("") : needle);
        if (indexed)
            out.text += QLatin1Char(')');
        return;
    }
    case Node::Kind::And:
    case Node::Kind::Or:
        // The parentheses keep the tree's grouping: (a OR b) AND c would otherwise read as a OR (b
        // AND c).
        out.text += QLatin1Char('(');
        build(*node.left, entity, lookup, out);
        out.text += node.kind == Node::Kind::And ? QStringLiteral(" AND ") : QStringLiteral(" OR ");
        build(*node.right, entity, lookup, out);
        out.text += QLatin1Char(')');
        return;
    case Node::Kind::Not:
        out.text += QStringLiteral("NOT (");
        build(*node.left, entity, lookup, out);
        out.text += QLatin1Char(')');
        return;
    }
}

} // namespace

namespace {

std::shared_ptr<const Node> compare(const QString& field, const char* op, const QVariant& value)
{
    auto node = std::make_shared<Node>();
    node->kind = Node::Kind::Compare;
    node->field = field;
    node->op = QLatin1String(op);
    node->values << value;
    return node;
}

std::shared_ptr<const Node> simple(Node::Kind kind, const QString& field)
{
    auto node = std::make_shared<Node>();
    node->kind = kind;
    node->field = field;
    return node;
}

} // namespace

Predicate Predicate::equals(const QString& field, const QVariant& value) { return Predicate(compare(field, "=", value)); }
Predicate Predicate::notEquals(const QString& field, const QVariant& value) { return Predicate(compare(field, "<>", value)); }
Predicate Predicate::lessThan(const QString& field, const QVariant& value) { return Predicate(compare(field, "<", value)); }
Predicate Predicate::lessOrEqual(const QString& field, const QVariant& value) { return Predicate(compare(field, "<=", value)); }
Predicate Predicate::greaterThan(const QString& field, const QVariant& value) { return Predicate(compare(field, ">", value)); }
Predicate Predicate::greaterOrEqual(const QString& field, const QVariant& value) { return Predicate(compare(field, ">=", value)); }
Predicate Predicate::isNull(const QString& field) { return Predicate(simple(Node::Kind::IsNull, field)); }
Predicate Predicate::isNotNull(const QString& field) { return Predicate(simple(Node::Kind::IsNotNull, field)); }

Predicate Predicate::isIn(const QString& field, const QVariantList& values)
{
    auto node = std::make_shared<Node>();
    node->kind = Node::Kind::In;
    node->field = field;
    node->values = values;
    return Predicate(std::move(node));
}

Predicate Predicate::contains(const QString& field, const QString& text)
{
    auto node = std::make_shared<Node>();
    node->kind = Node::Kind::Contains;
    node->field = field;
    node->values << QVariant(text);
    return Predicate(std::move(node));
}

Predicate Predicate::containsByScan(const QString& field, const QString& text)
{
    auto node = std::make_shared<Node>();
    node->kind = Node::Kind::Contains;
    node->field = field;
    // build() compares op with this word to leave out the index lookup, even for a long needle on
    // an indexed field.
    node->op = QStringLiteral("scan");
    node->values << QVariant(text);
    return Predicate(std::move(node));
}

// For an entity named Meeting this gives ZMEETING_SEARCH. ModelContainer creates the table under
// this name and build() queries it.
QString SearchIndex::tableName(const EntitySchema& entity)
{
    return entity.tableName() + QStringLiteral("_SEARCH");
}

int SearchIndex::mergePagesForSave(qsizetype characters)
{
    // Rounds up, then clamps: 3,001 characters give 9 pages, 375 give 1, raised to 8, and 100,000
    // give 267, cut to 128. No text at all still gives 8.
    const qsizetype pages = (characters + indexedCharactersPerMergePage - 1) / indexedCharactersPerMergePage;
    return int(std::clamp<qsizetype>(pages, minimumMergePagesPerSave, maximumMergePagesPerSave));
}

// An empty predicate is neutral here, so conditions can be added one by one to a
// default-constructed one. Being overloaded, the operator evaluates both operands.
Predicate operator&&(const Predicate& a, const Predicate& b)
{
    if (!a.m_node)
        return b;
    if (!b.m_node)
        return a;
    auto node = std::make_shared<Predicate::Node>();
    node->kind = Predicate::Node::Kind::And;
    node->left = a.m_node;
    node->right = b.m_node;
    return Predicate(std::move(node));
}

Predicate operator||(const Predicate& a, const Predicate& b)
{
    // An empty predicate matches everything, and so does anything or'ed with it.
    if (!a.m_node || !b.m_node)
        return Predicate();
    auto node = std::make_shared<Predicate::Node>();
    node->kind = Predicate::Node::Kind::Or;
    node->left = a.m_node;
    node->right = b.m_node;
    return Predicate(std::move(node));
}

Predicate operator!(const Predicate& a)
{
    auto node = std::make_shared<Predicate::Node>();
    node->kind = Predicate::Node::Kind::Not;
    // An empty predicate stands for "matches everything" and cannot express the opposite, so an In
    // without values, rendered as 0, does. Negating that again gives NOT (0), which is true for
    // each row.
    if (!a.m_node) {
        node->kind = Predicate::Node::Kind::In;  // matches nothing
        node->field.clear();
        return Predicate(std::move(node));
    }
    node->left = a.m_node;
    return Predicate(std::move(node));
}

Predicate::Sql Predicate::toSql(const EntitySchema& entity, IndexLookup lookup) const
{
    Sql sql;
    if (!m_node) {
        // A constant true condition lets the caller put the text after WHERE without a special
        // case.
        sql.text = QStringLiteral("1");
        return sql;
    }
    build(*m_node, entity, lookup, sql);
    return sql;
}
