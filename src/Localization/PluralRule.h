#pragma once

#include <QString>
#include <QStringList>

// The grammatical number a count takes in an interface language, the one
// place that knows each language's rule:
//  - Russian: one (1, 21, 31, … but not 11), few (2–4, 22–24, … but not
//    12–14), many (0, 5–20, 25–30, …);
//  - French: one for 0 and 1, else many;
//  - Japanese and Chinese: a single form (many);
//  - the other languages: one for 1, else many.
// A counted text keeps one key per form, "<base>.one", "<base>.few" and
// "<base>.many", in every language; a language that has no few form (or no
// one form) repeats its many text there.
enum class PluralForm { one, few, many };

PluralForm pluralForm(const QString& locale, qint64 count);

// The suffix of the form's key: "one", "few" or "many".
QString pluralFormName(PluralForm form);

// The forms a language tells apart, in the order one, few, many.
QList<PluralForm> pluralFormsOf(const QString& locale);

// The keys of a counted text's forms: base + ".one", ".few", ".many".
QStringList pluralFormKeys(const QString& base);
