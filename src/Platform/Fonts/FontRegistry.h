#pragma once

#include <QStringList>

// Makes the interface family known to the process before the first text is
// drawn. Inter comes from the Debian fonts-inter package; its static faces are
// registered because Qt picks weights reliably from separate faces, and the
// family name the interface asks for ("Inter Variable") is mapped onto them.
namespace FontRegistry {

// The folder the package installs its static faces into.
QString interFontFolder();
// Registers the faces once per process; returns the number of faces the
// process knows under the family. Safe to call again.
int registerInterFonts();

} // namespace FontRegistry
