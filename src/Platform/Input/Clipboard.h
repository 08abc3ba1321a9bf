#pragma once

#include <QCoro/QCoroTask>
#include <QMimeData>

#include <chrono>
#include <memory>

// The desktop clipboard (the X11 CLIPBOARD selection through Qt), with copies
// of its contents in every MIME type it offers, not only plain text.
namespace Clipboard {

// How long a copy may take in all, and how many bytes it keeps: a slow or
// stuck owner, or a huge offer, must not hold up a paste.
constexpr std::chrono::milliseconds copyTimeLimit {500};
constexpr qsizetype copySizeLimit = 32 * 1024 * 1024;

// A copy of what the clipboard holds, read without blocking the event loop:
// its MIME types (one image type of the many an image is offered in; none of
// the selection's bookkeeping targets), as many as the limits allow. nullptr
// when it is empty or nothing could be read in time.
QCoro::Task<std::shared_ptr<const QMimeData>> copyContents();
void setText(const QString& text);
// Puts a copy made by copyContents() back.
void setContents(const QMimeData& contents);

} // namespace Clipboard
