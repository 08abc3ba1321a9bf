/*
 * Copies, sets, clears and watches the two X11 selections. Contents this program owns, or any
 * contents off X11, are copied straight from QClipboard. Those of another program go through
 * SelectionReader, which asks the owner for its list of targets and then for one type after
 * another, sleeping on the event loop between answers. A single deadline and a single byte budget
 * cover the whole transfer. RequestWatch looks from the other side, at the requests other programs
 * send to Qt's own connection.
 */
#include "Platform/Input/Clipboard.h"

#include "Async/AsyncEvent.h"
#include "Async/Clock.h"

#include "Platform/Input/X11Session.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QSocketNotifier>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <functional>
#include <optional>

namespace Clipboard {

namespace {

using namespace std::chrono_literals;

QClipboard::Mode modeOf(Selection selection)
{
    return selection == Selection::primary ? QClipboard::Selection : QClipboard::Clipboard;
}

const char* atomNameOf(Selection selection)
{
    return selection == Selection::primary ? "PRIMARY" : "CLIPBOARD";
}

// Accepts parameters, as in "text/plain;charset=utf-8", but not other text types such as
// "text/html", which typesToCopy() files under the other types.
bool isTextType(const QString& type)
{
    return type == QLatin1String("text/plain") || type.startsWith(QLatin1String("text/plain;"));
}

// The types worth keeping, in the order they are fetched: MIME types only,
// text first, and a single image type (an owner offers an image in every
// format it can convert to).
QStringList typesToCopy(const QStringList& offered)
{
    QStringList text, other, images;
    for (const QString& type : offered) {
        // X11 target names such as TARGETS or UTF8_STRING have no slash, so this test drops them.
        if (!type.contains(QLatin1Char('/')) || type.startsWith(QLatin1String("application/x-qt-")))
            continue;
        if (isTextType(type))
            text << type;
        else if (type.startsWith(QLatin1String("image/")))
            images << type;
        else
            other << type;
    }
    QStringList out = text;
    // PNG wins wherever it stands in the offer, otherwise the first image is taken. An offer of
    // image/bmp, text/html, image/png, text/plain becomes text/plain, image/png, text/html.
    if (!images.isEmpty())
        out << (images.contains(QLatin1String("image/png")) ? QStringLiteral("image/png") : images.first());
    return out + other;
}

std::unique_ptr<QMimeData> copy(const QMimeData& source, const QStringList& types)
{
    auto out = std::make_unique<QMimeData>();
    qsizetype total = 0;
    for (const QString& type : types) {
        const QByteArray data = source.data(type);
        // A type that does not fit is skipped without ending the loop, so a smaller one after it
        // can still be kept: of 20, 15 and 10 MiB under the 32 MiB limit, the first and the third
        // stay.
        if (total + data.size() > copySizeLimit)
            continue;
        total += data.size();
        out->setData(type, data);
    }
    return out;
}

// Reads a selection of another program on a connection of its own, waiting for the owner's answers on the event loop, up to a deadline on
// Clock.
class SelectionReader {
public:
    ~SelectionReader()
    {
        // The notifier watches the connection's descriptor, so it goes before the connection is
        // closed. A failed open() leaves m_display null and nothing to release.
        m_notifier.reset();
        if (m_display) {
            if (m_window)
                XDestroyWindow(m_display, m_window);
            XCloseDisplay(m_display);
        }
    }

    bool open(Selection selection)
    {
        m_display = XOpenDisplay(nullptr);
        if (!m_display)
            return false;
        m_selectionAtom = XInternAtom(m_display, atomNameOf(selection), False);
        m_targets = XInternAtom(m_display, "TARGETS", False);
        m_incr = XInternAtom(m_display, "INCR", False);
        m_utf8 = XInternAtom(m_display, "UTF8_STRING", False);
        m_property = XInternAtom(m_display, "MURMELO_CLIPBOARD_COPY", False);
        // Never mapped: the window only gives the owner a place to put the property and receives
        // the events about it.
        m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 1, 1, 0, 0, 0);
        // SelectionNotify arrives without being selected, but the parts of an incremental transfer
        // are announced by PropertyNotify, which needs this mask.
        XSelectInput(m_display, m_window, PropertyChangeMask);
        XFlush(m_display);
        m_notifier = std::make_unique<QSocketNotifier>(ConnectionNumber(m_display), QSocketNotifier::Read);
        // Only wakes the waiting coroutine; the events themselves are read in waitFor(). With
        // nobody waiting m_wake is null and the activation is ignored.
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] {
            if (m_wake)
                m_wake->set();
        });
        // Set once for the whole read: the target list and every type after it share the same 500
        // ms.
        m_deadline = Clock::shared().now() + copyTimeLimit;
        return true;
    }

    bool hasOwner() const { return XGetSelectionOwner(m_display, m_selectionAtom) != None; }

    QCoro::Task<std::shared_ptr<const QMimeData>> read()
    {
        const auto targets = co_await convert(m_targets);
        if (!targets)
            co_return std::shared_ptr<const QMimeData>();
        QStringList offered;
        bool offersUtf8 = false;
        // The answer is a list of atoms handed out as longs, so the byte count is divided by the
        // size of an Atom: 24 bytes are three atoms where an Atom takes 8.
        const auto* atoms = reinterpret_cast<const Atom*>(targets->constData());
        for (qsizetype i = 0; i < targets->size() / qsizetype(sizeof(Atom)); ++i) {
            if (atoms[i] == m_utf8)
                offersUtf8 = true;
            if (char* name = XGetAtomName(m_display, atoms[i])) {
                offered << QString::fromLatin1(name);
                XFree(name);
            }
        }
        QStringList types = typesToCopy(offered);
        // Many X11 programs offer their text only as UTF8_STRING.
        const bool textAsUtf8 = offersUtf8 && std::none_of(types.begin(), types.end(), isTextType);
        if (textAsUtf8)
            types.prepend(QStringLiteral("text/plain"));

        auto out = std::make_shared<QMimeData>();
        // Starts the budget afresh, so that the target list just read is not charged against the
        // contents.
        m_budget = copySizeLimit;
        for (const QString& type : std::as_const(types)) {
            // Text offered only as UTF8_STRING is requested under that atom but stored as
            // text/plain, the name readers of the copy look for.
            const Atom target = textAsUtf8 && type == QLatin1String("text/plain")
                ? m_utf8
                : XInternAtom(m_display, type.toLatin1().constData(), False);
            const auto data = co_await convert(target);
            // A timeout ends the loop and keeps the types already complete. A refused or oversized
            // type gives no data either, but only that type is left out.
            if (m_timedOut)
                break;
            if (data)
                out->setData(type, *data);
        }
        if (out->formats().isEmpty())
            co_return std::shared_ptr<const QMimeData>();
        co_return std::shared_ptr<const QMimeData>(std::move(out));
    }

private:
    // The owner's answer for target, as the raw property bytes (32-bit items
    // as longs, the way Xlib hands them out); none when it refused, answered
    // too late or sent more than the budget.
    QCoro::Task<std::optional<QByteArray>> convert(Atom target)
    {
        // Clears what an earlier conversion may have left, so that an old value is not taken for
        // this answer.
        XDeleteProperty(m_display, m_window, m_property);
        XConvertSelection(m_display, m_selectionAtom, target, m_property, m_window, CurrentTime);
        XFlush(m_display);
        // Named, not temporaries: they must outlive the suspended waits.
        XEvent notify;
        const std::function<bool(const XEvent&)> isAnswer = [this, target](const XEvent& e) {
            return e.type == SelectionNotify && e.xselection.requestor == m_window
                && e.xselection.selection == m_selectionAtom && e.xselection.target == target;
        };
        const bool answered = co_await waitFor(notify, isAnswer);
        // A notify without a property is the owner's refusal of this target.
        if (!answered || notify.xselection.property == None)
            co_return std::nullopt;
        Atom type = None;
        QByteArray data;
        if (!takeProperty(type, data))
            co_return std::nullopt;
        // The type INCR announces a transfer in parts. Its property was deleted by takeProperty(),
        // which is the owner's signal to send the first one.
        if (type != m_incr)
            co_return data;

        // Sent in parts: each part is a new value of the property, which we
        // delete to ask for the next; an empty part ends the transfer.
        QByteArray whole;
        // Our own deletions raise PropertyNotify too, with another state. Without the test for a
        // new value, the loop would read the absent property as an empty part and end the transfer
        // early.
        const std::function<bool(const XEvent&)> isNewPart = [this](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == m_window && e.xproperty.atom == m_property
                && e.xproperty.state == PropertyNewValue;
        };
        for (;;) {
            XEvent part;
            const bool arrived = co_await waitFor(part, isNewPart);
            if (!arrived || !takeProperty(type, data))
                co_return std::nullopt;
            if (data.isEmpty())
                co_return whole;
            whole += data;
        }
    }

    // Reads and deletes the property, keeping to the byte budget.
    bool takeProperty(Atom& type, QByteArray& data)
    {
        int format = 0;
        unsigned long count = 0, remaining = 0;
        unsigned char* bytes = nullptr;
        // The length is asked for in 32-bit units, with one to spare so that an excess shows. With
        // 8 bytes of budget left, 8 / 4 + 1 = 3 units fetch up to 12 bytes: a 10-byte value then
        // fails the size test, and a longer one leaves bytes remaining.
        const long maxLongs = long(qMin<qsizetype>(m_budget, copySizeLimit) / 4 + 1);
        if (XGetWindowProperty(m_display, m_window, m_property, 0, maxLongs, True, AnyPropertyType, &type, &format,
                &count, &remaining, &bytes)
            != Success)
            return false;
        // Xlib returns 32-bit items as longs, 8 bytes each where long is 64 bits wide. A property
        // that does not exist has format 0 and no items, which gives empty data.
        const qsizetype itemSize = format == 32 ? qsizetype(sizeof(long)) : format / 8;
        data = QByteArray(reinterpret_cast<const char*>(bytes), qsizetype(count) * itemSize);
        if (bytes)
            XFree(bytes);
        // The server deletes a property on reading only when it was read to its end, so an
        // oversized one is deleted here by hand. The value of an INCR property is not contents and
        // is not charged to the budget.
        if (remaining > 0 || (type != m_incr && data.size() > m_budget)) {
            XDeleteProperty(m_display, m_window, m_property);
            return false;
        }
        if (type != m_incr)
            m_budget -= data.size();
        return true;
    }

    // Waits until an event matching wanted arrives (true) or the deadline
    // passes (false). Other events are dropped.
    QCoro::Task<bool> waitFor(XEvent& event, const std::function<bool(const XEvent&)>& wanted)
    {
        for (;;) {
            // The queue is emptied before sleeping because Xlib may already have read events from
            // the socket while waiting for some reply; the notifier would not fire for those.
            while (XPending(m_display) > 0) {
                XNextEvent(m_display, &event);
                if (wanted(event))
                    co_return true;
            }
            // Checked after the queue, so an answer that has already arrived counts even when the
            // deadline has passed.
            const auto left = std::chrono::duration_cast<Clock::Duration>(m_deadline - Clock::shared().now());
            if (left <= 0ms) {
                m_timedOut = true;
                co_return false;
            }
            // The notifier and the timer end the same wait. Which of them did is not recorded: the
            // next turn looks at the queue and the clock again.
            AsyncEvent wake;
            m_wake = &wake;
            const quint64 timer = Clock::shared().schedule(left, nullptr, [wake] { wake.set(); });
            co_await wake;
            // The pointer refers to a local of this turn, so it must be cleared before that local
            // goes away.
            m_wake = nullptr;
            Clock::shared().cancelScheduled(timer);
        }
    }

    Display* m_display = nullptr;
    Window m_window = 0;
    Atom m_selectionAtom = None, m_targets = None, m_incr = None, m_utf8 = None, m_property = None;
    std::unique_ptr<QSocketNotifier> m_notifier;
    AsyncEvent* m_wake = nullptr;
    Clock::TimePoint m_deadline;
    qsizetype m_budget = copySizeLimit;
    bool m_timedOut = false;
};

} // namespace

QCoro::Task<std::shared_ptr<const QMimeData>> copyContents(Selection selection)
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        co_return std::shared_ptr<const QMimeData>();
    const QClipboard::Mode mode = modeOf(selection);
    // What this program owns is read directly from Qt, without a request through the X server.
    const bool own = selection == Selection::primary ? clipboard->ownsSelection() : clipboard->ownsClipboard();
    // Our own contents, or a platform without a foreign owner to wait for.
    if (own || QGuiApplication::platformName() != QLatin1String("xcb")) {
        if (mode == QClipboard::Selection && !clipboard->supportsSelection())
            co_return std::shared_ptr<const QMimeData>();
        const QMimeData* current = clipboard->mimeData(mode);
        if (!current || current->formats().isEmpty())
            co_return std::shared_ptr<const QMimeData>();
        // The clipboard keeps ownership of its data and may replace it at any change, so the
        // caller gets a copy of its own.
        std::shared_ptr<const QMimeData> out = copy(*current, typesToCopy(current->formats()));
        co_return out->formats().isEmpty() ? std::shared_ptr<const QMimeData>() : out;
    }
    // Lives in the coroutine's frame, so the connection stays open across the waits inside read().
    SelectionReader reader;
    if (!reader.open(selection) || !reader.hasOwner())
        co_return std::shared_ptr<const QMimeData>();
    co_return co_await reader.read();
}

void setText(const QString& text, Selection selection)
{
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        clipboard->setText(text, modeOf(selection));
}

void setContents(const QMimeData& contents, Selection selection)
{
    // QClipboard takes ownership of the object it is given, hence the released copy. All formats
    // are passed here, without the filter of typesToCopy(), but the byte limit still applies.
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        clipboard->setMimeData(copy(contents, contents.formats()).release(), modeOf(selection));
}

void clear(Selection selection)
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        return;
    // Without this check another program's contents would be cleared.
    const bool own = selection == Selection::primary ? clipboard->ownsSelection() : clipboard->ownsClipboard();
    if (own)
        clipboard->clear(modeOf(selection));
}

RequestWatch::RequestWatch(unsigned long window, std::function<void()> onRequest, Selection selection)
    : m_onRequest(std::move(onRequest))
    , m_window(window)
{
    Display* display = X11Session::qtDisplay();
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    // Off X11 the watch stays uninstalled and the destructor has nothing to undo.
    if (!display || !x11 || !x11->connection())
        return;
    // Every resource of a client has the client's own bits outside the
    // server's mask.
    m_clientMask = ~static_cast<unsigned long>(xcb_get_setup(x11->connection())->resource_id_mask);
    m_selection = XInternAtom(display, atomNameOf(selection), False);
    m_targets = XInternAtom(display, "TARGETS", False);
    m_timestamp = XInternAtom(display, "TIMESTAMP", False);
    QCoreApplication::instance()->installNativeEventFilter(this);
    m_installed = true;
}

// The application object may be gone before the watch, and then there is no filter list to leave.
RequestWatch::~RequestWatch()
{
    if (m_installed && QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
}

bool RequestWatch::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*)
{
    if (eventType != "xcb_generic_event_t")
        return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The top bit only marks an event sent by another client, so it is masked out before the type
    // is compared.
    if ((event->response_type & 0x7f) != XCB_SELECTION_REQUEST)
        return false;
    const auto* request = reinterpret_cast<const xcb_selection_request_event_t*>(event);
    if (request->selection != m_selection || request->target == m_targets || request->target == m_timestamp)
        return false;
    // Compares clients, not windows, as a program may request through a hidden window of its own.
    // With a server mask of 0x1fffff, windows 0x3a00007 and 0x3a00123 both reduce to 0x3a00000 and
    // match.
    if (m_window != 0 && (request->requestor & m_clientMask) != (m_window & m_clientMask))
        return false;
    if (m_onRequest)
        m_onRequest();
    // The request is never swallowed: Qt must still see it to send the data.
    return false;
}

} // namespace Clipboard
