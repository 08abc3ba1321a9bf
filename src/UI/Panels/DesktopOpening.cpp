/*
 * Opens addresses through the desktop's opener in a background task and offers a notice when that
 * did not surely work. The three public functions differ only in the kind of notice, the text it
 * carries and whether a verdict is reported back.
 */
#include "UI/Panels/DesktopOpening.h"

#include "Async/TaskHandle.h"
#include "UI/Panels/AddressNotice.h"

#include <QPointer>
#include <QWidget>

namespace DesktopOpening {

namespace {

void open(const QUrl& url, QWidget* anchor, AddressNotice::Kind kind, const QString& text, Done done)
{
    // The anchor may be destroyed while the opener is awaited. Then neither the notice nor done
    // follows, as done may rely on the same window.
    QPointer<QWidget> guard(anchor);
    TaskHandle::start([url, guard, kind, text, done = std::move(done)](CancellationToken) -> QCoro::Task<void> {
        auto opening = WebBrowserOpener::open(url);
        const WebBrowserOpener::Verdict verdict = co_await std::move(opening);
        if (!guard)
            co_return;
        if (verdict != WebBrowserOpener::Verdict::opened) {
            // The answer comes a while after the click (up to the opener's
            // wait): the notice waits, if need be, until the program is active.
            const QString address = kind == AddressNotice::Kind::email ? url.path() : url.toString(QUrl::FullyEncoded);
            AddressNotice::offerBy(guard,
                AddressNotice::content(kind, verdict == WebBrowserOpener::Verdict::failed, address, text),
                url.toString(QUrl::FullyEncoded));
        }
        if (done)
            done(verdict);
    });
}

} // namespace

void openPage(const QUrl& page, QWidget* anchor, Done done)
{
    open(page, anchor, AddressNotice::Kind::webPage, QString(), std::move(done));
}

void writeTo(const QUrl& mailto, QWidget* anchor)
{
    open(mailto, anchor, AddressNotice::Kind::email, QString(), {});
}

void sendMail(const QUrl& mailto, const QString& text, QWidget* anchor)
{
    open(mailto, anchor, AddressNotice::Kind::email, text, {});
}

} // namespace DesktopOpening
