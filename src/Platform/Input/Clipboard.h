#pragma once

#include <QMimeData>

#include <memory>

// The desktop clipboard (the X11 CLIPBOARD selection through Qt), with copies
// of its whole contents: every format it offers, not only plain text.
namespace Clipboard {

// A copy of every format on the clipboard; nullptr when it is empty.
std::shared_ptr<const QMimeData> copyContents();
void setText(const QString& text);
// Puts a copy made by copyContents() back.
void setContents(const QMimeData& contents);

} // namespace Clipboard
