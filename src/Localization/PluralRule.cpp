/*
 * Maps a count and a language code to a grammatical form, and forms to the key suffixes that
 * countedText() appends. Russian and the single-form languages are recognised by shared helpers,
 * so that pluralForm() and pluralFormsOf() agree on them; unknown codes follow the English rule.
 */
#include "Localization/PluralRule.h"

namespace {

bool isRussian(const QString& locale)
{
    return locale == QLatin1String("ru");
}

bool hasOneFormOnly(const QString& locale)
{
    return locale == QLatin1String("ja") || locale == QLatin1String("zh");
}

} // namespace

PluralForm pluralForm(const QString& locale, qint64 count)
{
    // Negating as unsigned also works for the lowest qint64, whose magnitude does not fit the
    // signed type; -5 gives 5.
    const quint64 n = count < 0 ? quint64(0) - quint64(count) : quint64(count);
    if (isRussian(locale)) {
        // 21 has last 1 and lastTwo 21, so it takes one; 12 has last 2 but lastTwo 12, so it ends
        // at many.
        const quint64 lastTwo = n % 100, last = n % 10;
        if (last == 1 && lastTwo != 11)
            return PluralForm::one;
        if (last >= 2 && last <= 4 && (lastTwo < 12 || lastTwo > 14))
            return PluralForm::few;
        return PluralForm::many;
    }
    if (hasOneFormOnly(locale))
        return PluralForm::many;
    if (locale == QLatin1String("fr"))
        return n <= 1 ? PluralForm::one : PluralForm::many;
    return n == 1 ? PluralForm::one : PluralForm::many;
}

QString pluralFormName(PluralForm form)
{
    switch (form) {
    case PluralForm::one: return QStringLiteral("one");
    case PluralForm::few: return QStringLiteral("few");
    case PluralForm::many: break;
    }
    return QStringLiteral("many");
}

QList<PluralForm> pluralFormsOf(const QString& locale)
{
    if (isRussian(locale))
        return {PluralForm::one, PluralForm::few, PluralForm::many};
    if (hasOneFormOnly(locale))
        return {PluralForm::many};
    return {PluralForm::one, PluralForm::many};
}

QStringList pluralFormKeys(const QString& base)
{
    QStringList keys;
    for (const PluralForm form : {PluralForm::one, PluralForm::few, PluralForm::many})
        keys.append(base + QLatin1Char('.') + pluralFormName(form));
    return keys;
}
