#pragma once

#include <QCoro/QCoroTask>
#include <QMimeData>

#include <QAbstractNativeEventFilter>
#include <QObject>

#include <chrono>
#include <functional>
#include <memory>

// The desktop clipboard (the X11 CLIPBOARD selection through Qt) and the
// primary selection (what was last selected, which classic X terminals paste
// with Shift+Insert), with copies of their contents in every MIME type they
// offer, not only plain text.
namespace Clipboard {

enum class Selection { clipboard, primary };

// How long a copy may take in all, and how many bytes it keeps: a slow or
// stuck owner, or a huge offer, must not hold up a paste.
constexpr std::chrono::milliseconds copyTimeLimit {500};
constexpr qsizetype copySizeLimit = 32 * 1024 * 1024;

// A copy of what the selection holds, read without blocking the event loop:
// its MIME types (one image type of the many an image is offered in; none of
// the selection's bookkeeping targets), as many as the limits allow. nullptr
// when it is empty or nothing could be read in time.
QCoro::Task<std::shared_ptr<const QMimeData>> copyContents(Selection selection = Selection::clipboard);
void setText(const QString& text, Selection selection = Selection::clipboard);
// Puts a copy made by copyContents() back.
void setContents(const QMimeData& contents, Selection selection = Selection::clipboard);
// Gives the selection up when this program holds it: it is then empty.
void clear(Selection selection);

// Tells, while it lives, when another program asks this one for the data
// of the selection it holds (any format; the list of formats and the time
// it was taken are no data): the program answers it at once, so what it
// holds now is what that program gets. Only the requests of the X client
// that made `window` count, unless window is 0 (a clipboard manager that
// copies every change is not the application pasted into). onRequest runs
// before the answer is sent, and must not end the watch. Nothing is told
// off X11. Main thread only.
class RequestWatch : public QAbstractNativeEventFilter {
public:
    RequestWatch(unsigned long window, std::function<void()> onRequest,
                 Selection selection = Selection::clipboard);
    ~RequestWatch() override;
    RequestWatch(const RequestWatch&) = delete;
    RequestWatch& operator=(const RequestWatch&) = delete;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    std::function<void()> m_onRequest;
    unsigned long m_window = 0;
    unsigned long m_clientMask = 0;
    unsigned long m_selection = 0, m_targets = 0, m_timestamp = 0;
    bool m_installed = false;
};

} // namespace Clipboard
