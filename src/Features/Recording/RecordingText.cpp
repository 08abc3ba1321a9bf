/*
 * Looks up interface texts and shapes them: an installed lookup takes precedence over the
 * localization tables, and two helpers cut a text or fill in its argument.
 */
#include "Features/Recording/RecordingText.h"

#include "Localization/LocalizationManager.h"

#include <QTextBoundaryFinder>

namespace {
std::function<QString(const QString&)>& installedLookup()
{
    static std::function<QString(const QString&)> lookup;
    return lookup;
}
} // namespace

namespace RecordingText {

QString t(const QString& key)
{
    if (const auto& lookup = installedLookup())
        return lookup(key);
    return LocalizationManager::shared().t(key);
}

void setLookup(std::function<QString(const QString&)> lookup)
{
    installedLookup() = std::move(lookup);
}

QString firstCharacters(const QString& text, int count)
{
    if (count <= 0)
        return QString();
    if (text.size() <= count)
        return text; // fewer UTF-16 units than wanted: fewer characters too
    // Counts graphemes, not UTF-16 units: with count 1, an e followed by a combining accent keeps
    // both units.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    for (int taken = 0; taken < count; ++taken) {
        const qsizetype next = finder.toNextBoundary();
        // A negative boundary means the text ran out of graphemes before count was reached, though
        // it has more units than that.
        if (next < 0)
            return text;
        end = next;
    }
    return text.left(end);
}

QString format(const QString& text, const QString& argument)
{
    QString result = text;
    const qsizetype at = result.indexOf(QLatin1String("%@"));
    // Replaces the first %@ alone and returns, so a %1 inside argument is not expanded.
    if (at >= 0)
        return result.replace(at, 2, argument);
    if (result.contains(QLatin1String("%1")))
        return result.arg(argument);
    return result;
}

} // namespace RecordingText
