#pragma once

#include <QHash>
#include <QList>
#include <QString>

// The dictation languages the speech service recognises, in the order every
// picker shows them: sixteen widely used languages, then the rest in
// alphabetical order of their English names.
class SupportedLanguages {
public:
    struct Language {
        QString code;       // two-letter code as the service expects it; also the id
        QString name;       // English name
        QString nativeName; // name in its own language and script

        QString id() const { return code; }
        friend bool operator==(const Language&, const Language&) = default;
    };

    struct Pair {
        QString code;
        QString name;
        friend bool operator==(const Pair&, const Pair&) = default;
    };

    static const QList<Language>& all();
    // (code, native name) in the order of all().
    static const QList<Pair>& allTuples();
    // ("auto", "Auto-detect") followed by allTuples().
    static const QList<Pair>& allWithAuto();
    static const QHash<QString, QString>& nativeNameByCode();
};

inline size_t qHash(const SupportedLanguages::Language& l, size_t seed = 0)
{
    return qHashMulti(seed, l.code, l.name, l.nativeName);
}
