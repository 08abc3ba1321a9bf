#pragma once

#include "Features/Recording/RecordingText.h"

#include <QString>

// Installs interface texts of the form "<key>:%@" for the duration of a test,
// so that descriptions show which key and argument they were built from.
struct ScopedRecordingTexts {
    ScopedRecordingTexts()
    {
        RecordingText::setLookup([](const QString& key) -> QString { return key + QStringLiteral(":%@"); });
    }
    ~ScopedRecordingTexts() { RecordingText::setLookup({}); }
};
