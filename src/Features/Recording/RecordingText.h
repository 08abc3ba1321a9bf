#pragma once

#include <QString>

#include <functional>

// Interface texts used by the recording vocabulary (error descriptions, pill
// hints). Texts are looked up by dotted key in the current interface language
// at the moment they are asked for.
namespace RecordingText {

// The text of key: from the installed lookup when there is one, else from the
// interface-text tables.
QString t(const QString& key);

// Replaces the lookup (tests); an empty function restores the default.
void setLookup(std::function<QString(const QString&)> lookup);

// The first count characters of text as a reader counts them (a letter with
// its marks, an emoji with its modifiers), never splitting one.
QString firstCharacters(const QString& text, int count);

// Uses text as a format string with one text argument ("%@" or "%1").
QString format(const QString& text, const QString& argument);

} // namespace RecordingText
