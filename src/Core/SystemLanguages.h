#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// The user's preferred interface languages as language tags ("pt-BR",
// "zh-Hans-CN"), most preferred first.
QStringList preferredSystemLanguages();

// Replaces the system's answer (tests); nullopt restores it.
void setPreferredSystemLanguagesOverride(std::optional<QStringList> languages);

// The language part of the first preferred language ("pt" for "pt-BR"), or
// "en" when there is no preferred language or the tag has no language part.
QString firstPreferredLanguageCode();
