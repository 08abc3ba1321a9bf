#include "Features/Recording/RecordingText.h"

#include "Localization/LocalizationManager.h"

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

QString format(const QString& text, const QString& argument)
{
    QString result = text;
    const qsizetype at = result.indexOf(QLatin1String("%@"));
    if (at >= 0)
        return result.replace(at, 2, argument);
    if (result.contains(QLatin1String("%1")))
        return result.arg(argument);
    return result;
}

} // namespace RecordingText
