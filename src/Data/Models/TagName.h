#pragma once

#include <QString>
#include <QStringList>

// One tag per name: two tag names are the same tag when they are equal once
// trimmed, without the "#" that only shows a tag as one (#work is the tag
// work), and ignoring letter case. Catalogue entries and the names on records
// are found by this rule alike.
namespace TagName {

// The name as a tag is stored: trimmed, without leading "#".
inline QString cleaned(const QString& name)
{
    QString out = name.trimmed();
    qsizetype hashes = 0;
    while (hashes < out.size() && out.at(hashes) == QLatin1Char('#'))
        ++hashes;
    return hashes ? out.mid(hashes).trimmed() : out;
}

// What two names of the same tag have in common.
inline QString key(const QString& name)
{
    return cleaned(name).toCaseFolded();
}

inline bool same(const QString& a, const QString& b)
{
    return key(a) == key(b);
}

// The names of the list that are the tag `name`.
inline QStringList matching(const QStringList& names, const QString& name)
{
    QStringList out;
    const QString k = key(name);
    for (const QString& n : names) {
        if (key(n) == k)
            out << n;
    }
    return out;
}

inline bool contains(const QStringList& names, const QString& name)
{
    return !matching(names, name).isEmpty();
}

} // namespace TagName
