/*
 * Holds one fixed language table and derives the other views from it. all() is the source;
 * allTuples() reduces it to code and native name, allWithAuto() puts the automatic choice in front
 * of that, and nativeNameByCode() indexes it for lookup. Each view is built on its first call and
 * kept in a function-local static, so later calls return a reference to the same object. A
 * language is therefore added or changed in the table alone, and the views follow.
 */
#include "Core/SupportedLanguages.h"

#include <stdexcept>

// The position in this list is the position in the derived lists, so a new language belongs in its
// alphabetical place after the first sixteen, not at the end. Its code must be unique: the lists
// would accept a repeated one, but nativeNameByCode() throws on it.
const QList<SupportedLanguages::Language>& SupportedLanguages::all()
{
    // C++ runs the initialiser of a local static once even when several threads arrive together,
    // so callers need no lock. The list is const, so the returned reference can be read from any
    // thread afterwards.
    static const QList<Language> languages{
        {QStringLiteral("en"), QStringLiteral("English"), QStringLiteral("English")},
        {QStringLiteral("es"), QStringLiteral("Spanish"), QStringLiteral("Español")},
        {QStringLiteral("fr"), QStringLiteral("French"), QStringLiteral("Français")},
        {QStringLiteral("de"), QStringLiteral("German"), QStringLiteral("Deutsch")},
        {QStringLiteral("ru"), QStringLiteral("Russian"), QStringLiteral("Русский")},
        {QStringLiteral("zh"), QStringLiteral("Chinese"), QStringLiteral("中文")},
        {QStringLiteral("pt"), QStringLiteral("Portuguese"), QStringLiteral("Português")},
        {QStringLiteral("ja"), QStringLiteral("Japanese"), QStringLiteral("日本語")},
        {QStringLiteral("it"), QStringLiteral("Italian"), QStringLiteral("Italiano")},
        {QStringLiteral("ko"), QStringLiteral("Korean"), QStringLiteral("한국어")},
        {QStringLiteral("hi"), QStringLiteral("Hindi"), QStringLiteral("हिन्दी")},
        {QStringLiteral("ar"), QStringLiteral("Arabic"), QStringLiteral("العربية")},
        {QStringLiteral("nl"), QStringLiteral("Dutch"), QStringLiteral("Nederlands")},
        {QStringLiteral("pl"), QStringLiteral("Polish"), QStringLiteral("Polski")},
        {QStringLiteral("tr"), QStringLiteral("Turkish"), QStringLiteral("Türkçe")},
        {QStringLiteral("uk"), QStringLiteral("Ukrainian"), QStringLiteral("Українська")},
        {QStringLiteral("af"), QStringLiteral("Afrikaans"), QStringLiteral("Afrikaans")},
        {QStringLiteral("hy"), QStringLiteral("Armenian"), QStringLiteral("Հայերեն")},
        {QStringLiteral("az"), QStringLiteral("Azerbaijani"), QStringLiteral("Azərbaycan")},
        {QStringLiteral("eu"), QStringLiteral("Basque"), QStringLiteral("Euskara")},
        {QStringLiteral("be"), QStringLiteral("Belarusian"), QStringLiteral("Беларуская")},
        {QStringLiteral("bn"), QStringLiteral("Bengali"), QStringLiteral("বাংলা")},
        {QStringLiteral("bs"), QStringLiteral("Bosnian"), QStringLiteral("Bosanski")},
        {QStringLiteral("bg"), QStringLiteral("Bulgarian"), QStringLiteral("Български")},
        {QStringLiteral("ca"), QStringLiteral("Catalan"), QStringLiteral("Català")},
        {QStringLiteral("hr"), QStringLiteral("Croatian"), QStringLiteral("Hrvatski")},
        {QStringLiteral("cs"), QStringLiteral("Czech"), QStringLiteral("Čeština")},
        {QStringLiteral("da"), QStringLiteral("Danish"), QStringLiteral("Dansk")},
        {QStringLiteral("et"), QStringLiteral("Estonian"), QStringLiteral("Eesti")},
        {QStringLiteral("tl"), QStringLiteral("Filipino"), QStringLiteral("Filipino")},
        {QStringLiteral("fi"), QStringLiteral("Finnish"), QStringLiteral("Suomi")},
        {QStringLiteral("gl"), QStringLiteral("Galician"), QStringLiteral("Galego")},
        {QStringLiteral("ka"), QStringLiteral("Georgian"), QStringLiteral("ქართული")},
        {QStringLiteral("el"), QStringLiteral("Greek"), QStringLiteral("Ελληνικά")},
        {QStringLiteral("gu"), QStringLiteral("Gujarati"), QStringLiteral("ગુજરાતી")},
        {QStringLiteral("he"), QStringLiteral("Hebrew"), QStringLiteral("עברית")},
        {QStringLiteral("hu"), QStringLiteral("Hungarian"), QStringLiteral("Magyar")},
        {QStringLiteral("is"), QStringLiteral("Icelandic"), QStringLiteral("Íslenska")},
        {QStringLiteral("id"), QStringLiteral("Indonesian"), QStringLiteral("Bahasa Indonesia")},
        {QStringLiteral("kn"), QStringLiteral("Kannada"), QStringLiteral("ಕನ್ನಡ")},
        {QStringLiteral("la"), QStringLiteral("Latin"), QStringLiteral("Latina")},
        {QStringLiteral("lv"), QStringLiteral("Latvian"), QStringLiteral("Latviešu")},
        {QStringLiteral("lt"), QStringLiteral("Lithuanian"), QStringLiteral("Lietuvių")},
        {QStringLiteral("mk"), QStringLiteral("Macedonian"), QStringLiteral("Македонски")},
        {QStringLiteral("ms"), QStringLiteral("Malay"), QStringLiteral("Bahasa Melayu")},
        {QStringLiteral("ml"), QStringLiteral("Malayalam"), QStringLiteral("മലയാളം")},
        {QStringLiteral("mt"), QStringLiteral("Maltese"), QStringLiteral("Malti")},
        {QStringLiteral("mi"), QStringLiteral("Maori"), QStringLiteral("Māori")},
        {QStringLiteral("mr"), QStringLiteral("Marathi"), QStringLiteral("मराठी")},
        {QStringLiteral("mn"), QStringLiteral("Mongolian"), QStringLiteral("Монгол")},
        {QStringLiteral("ne"), QStringLiteral("Nepali"), QStringLiteral("नेपाली")},
        {QStringLiteral("no"), QStringLiteral("Norwegian"), QStringLiteral("Norsk")},
        {QStringLiteral("fa"), QStringLiteral("Persian"), QStringLiteral("فارسی")},
        {QStringLiteral("pa"), QStringLiteral("Punjabi"), QStringLiteral("ਪੰਜਾਬੀ")},
        {QStringLiteral("ro"), QStringLiteral("Romanian"), QStringLiteral("Română")},
        {QStringLiteral("sr"), QStringLiteral("Serbian"), QStringLiteral("Српски")},
        {QStringLiteral("si"), QStringLiteral("Sinhala"), QStringLiteral("සිංහල")},
        {QStringLiteral("sk"), QStringLiteral("Slovak"), QStringLiteral("Slovenčina")},
        {QStringLiteral("sl"), QStringLiteral("Slovenian"), QStringLiteral("Slovenščina")},
        {QStringLiteral("sw"), QStringLiteral("Swahili"), QStringLiteral("Kiswahili")},
        {QStringLiteral("sv"), QStringLiteral("Swedish"), QStringLiteral("Svenska")},
        {QStringLiteral("ta"), QStringLiteral("Tamil"), QStringLiteral("தமிழ்")},
        {QStringLiteral("te"), QStringLiteral("Telugu"), QStringLiteral("తెలుగు")},
        {QStringLiteral("th"), QStringLiteral("Thai"), QStringLiteral("ไทย")},
        {QStringLiteral("ur"), QStringLiteral("Urdu"), QStringLiteral("اردو")},
        {QStringLiteral("vi"), QStringLiteral("Vietnamese"), QStringLiteral("Tiếng Việt")},
        {QStringLiteral("cy"), QStringLiteral("Welsh"), QStringLiteral("Cymraeg")}
    };
    return languages;
}

// Drops the English name and keeps the native one, so the entry for German is ("de", "Deutsch").
// The name field of a Pair therefore holds a native name here, unlike the name field of Language,
// which is the English one.
const QList<SupportedLanguages::Pair>& SupportedLanguages::allTuples()
{
    static const QList<Pair> pairs = [] {
        QList<Pair> out;
        // Calling all() inside the initialiser makes sure the table exists first, whichever view
        // is asked for first.
        for (const Language& l : all())
            out.append({l.code, l.nativeName});
        return out;
    }();
    return pairs;
}

// For choices where the language may be left open. "auto" is not a language of the table: it is
// absent from all(), allTuples() and nativeNameByCode(), so code that looks up a selection from
// this list has to handle it separately.
const QList<SupportedLanguages::Pair>& SupportedLanguages::allWithAuto()
{
    static const QList<Pair> pairs = [] {
        QList<Pair> out{{QStringLiteral("auto"), QStringLiteral("Auto-detect")}};
        // Appends the elements of the other list one by one, so the result has one entry more than
        // allTuples() and the language at index i there is at index i + 1 here.
        out.append(allTuples());
        return out;
    }();
    return pairs;
}

// Finds a native name by code without a scan, for example "ja" to "日本語". The hash has no useful
// order, so lists meant for display should come from allTuples() or allWithAuto(). Codes are
// matched exactly, including case.
const QHash<QString, QString>& SupportedLanguages::nativeNameByCode()
{
    static const QHash<QString, QString> map = [] {
        QHash<QString, QString> out;
        for (const Language& l : all()) {
            // insert() would silently replace the earlier name, so a repeated code is reported as
            // a programming error instead. An exception leaves the static uninitialised, so the
            // next call builds the map again and throws again.
            if (out.contains(l.code))
                throw std::logic_error(QString(QStringLiteral("Duplicate values for key: '") + l.code + QStringLiteral("'")).toStdString());
            out.insert(l.code, l.nativeName);
        }
        return out;
    }();
    return map;
}
