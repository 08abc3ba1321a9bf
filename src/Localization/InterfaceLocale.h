#pragma once

#include <QLocale>

// The locale the interface writes dates in: that of the interface language
// chosen in the settings (LocalizationManager), with the system's regional
// formats when the system speaks the same language. Main thread only.
QLocale interfaceLocale();
