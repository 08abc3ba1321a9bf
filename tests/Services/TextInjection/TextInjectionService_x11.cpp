// Text insertion on a real X server: a plain Xlib window of the test has the
// keyboard focus and collects what is typed and what it reads from the
// clipboard on Control+V, as any X11 application does.
#include "Async/Clock.h"
#include "Platform/Input/Clipboard.h"
#include "Platform/Input/X11KeySynthesizer.h"
#include "Platform/Workspace/FrontmostApplication.h"
#include "Services/TextInjection/TextInjectionService.h"
#include "support/RunTask.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMimeData>
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// The clipboard must be the real X11 one: the server tests run this
// executable on the xcb platform of the test display (set before the
// QApplication of the test main is made).
const bool useXcb = [] {
    if (qEnvironmentVariableIsSet("MURMELO_TEST_SERVERS_ENV") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    return true;
}();

const QString dictated = QStringLiteral("Grüße, 東京 — ok");

class TargetWindow
{
public:
    TargetWindow()
    {
        display = XOpenDisplay(nullptr);
        if (!display)
            return;
        window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 200, 100, 0, 0, 0);
        XSelectInput(display, window, KeyPressMask);
        XClassHint hint{const_cast<char*>("murmelotest"), const_cast<char*>("MurmeloTarget")};
        XSetClassHint(display, window, &hint);
        const unsigned long pid = unsigned(getpid());
        XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
        XMapRaised(display, window);
        XSync(display, False);
        activate();
    }

    // Takes the keyboard focus and is the active window.
    void activate()
    {
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
        const unsigned long active = window;
        XChangeProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_ACTIVE_WINDOW", False),
                        XA_WINDOW, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&active), 1);
        XSync(display, False);
    }
    ~TargetWindow()
    {
        if (display) {
            XDeleteProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_ACTIVE_WINDOW", False));
            XDestroyWindow(display, window);
            XCloseDisplay(display);
        }
    }

    void setClass(const char* className)
    {
        XClassHint hint {const_cast<char*>("murmelotest"), const_cast<char*>(className)};
        XSetClassHint(display, window, &hint);
        XSync(display, False);
    }

    // Makes this window a foreign clipboard owner that answers the listed
    // targets (and TARGETS) and leaves every other request unanswered.
    // Returns once this process has heard that it lost the clipboard, as it
    // would long before a user dictates after copying elsewhere.
    void ownClipboard(const QList<std::pair<QByteArray, QByteArray>>& answers)
    {
        offers = answers;
        XSetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False), window, CurrentTime);
        XSync(display, False);
        QElapsedTimer timer;
        timer.start();
        while (QGuiApplication::clipboard()->ownsClipboard() && timer.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }

    // Reads what arrived; a paste shortcut asks the clipboard owner for its text.
    // Bounded, so that a stream of events that never dries up cannot hold it.
    void pump()
    {
        QCoreApplication::processEvents();
        XSync(display, False);
        QElapsedTimer timer;
        timer.start();
        while (XPending(display) > 0 && timer.elapsed() < 1000) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == KeyPress)
                keyPressed(event.xkey);
            else if (event.type == SelectionNotify)
                received << readProperty(event.xselection.property);
            else if (event.type == SelectionRequest)
                answer(event.xselectionrequest);
            else if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete)
                sendNextPart(event.xproperty);
        }
    }
    void requestSelection(const char* selection, const char* target)
    {
        XConvertSelection(display, XInternAtom(display, selection, False), XInternAtom(display, target, False),
                          XInternAtom(display, QByteArray(QByteArray("MURMELO_TEST_") + target).constData(), False),
                          window, CurrentTime);
        XFlush(display);
    }
    void requestClipboard(const char* target)
    {
        XConvertSelection(display, XInternAtom(display, "CLIPBOARD", False), XInternAtom(display, target, False),
                          XInternAtom(display, QByteArray(QByteArray("MURMELO_TEST_") + target).constData(), False), window, CurrentTime);
        XFlush(display);
    }
    // Waits for socket traffic only (the clipboard owner answers from its event loop).
    bool waitFor(const std::function<bool()>& done)
    {
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < 5000) {
            pump();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        return done();
    }

    Display* display = nullptr;
    Window window = 0;
    QString typed;
    QStringList received;
    QList<unsigned int> pasteStates; // modifier state of each paste shortcut
    QList<unsigned int> insertStates; // modifier state of each Insert key
    QList<std::pair<QByteArray, QByteArray>> offers;
    QByteArray neverAnswered; // offered, but a request for it gets no answer
    QList<QByteArray> requestedTargets;
    bool readsOnPaste = true; // otherwise the test has it read the clipboard later
    static constexpr qsizetype partSize = 64 * 1024;

private:
    struct Transfer
    {
        Window requestor = 0;
        Atom property = None;
        Atom type = None;
        QByteArray rest;
        bool done = true;
    };

    void sendNextPart(const XPropertyEvent& deleted)
    {
        if (transfer.done || deleted.window != transfer.requestor || deleted.atom != transfer.property)
            return;
        const QByteArray part = transfer.rest.left(partSize);
        transfer.rest.remove(0, part.size());
        transfer.done = part.isEmpty();
        XChangeProperty(display, transfer.requestor, transfer.property, transfer.type, 8, PropModeReplace,
            reinterpret_cast<const unsigned char*>(part.constData()), int(part.size()));
        XFlush(display);
    }

    Transfer transfer;

    void answer(const XSelectionRequestEvent& request)
    {
        char* name = XGetAtomName(display, request.target);
        const QByteArray target(name);
        XFree(name);
        requestedTargets << target;
        XSelectionEvent notify {};
        notify.type = SelectionNotify;
        notify.requestor = request.requestor;
        notify.selection = request.selection;
        notify.target = request.target;
        notify.time = request.time;
        notify.property = None;
        if (target == "TARGETS") {
            QList<Atom> atoms {XInternAtom(display, "TARGETS", False)};
            for (const auto& [type, data] : std::as_const(offers))
                atoms << XInternAtom(display, type.constData(), False);
            XChangeProperty(display, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                reinterpret_cast<const unsigned char*>(atoms.constData()), int(atoms.size()));
            notify.property = request.property;
        } else {
            const auto it
                = std::find_if(offers.cbegin(), offers.cend(), [&](const auto& o) { return o.first == target; });
            if (target == neverAnswered)
                return; // a stuck owner: no answer at all
            if (it != offers.cend() && it->second.size() > partSize) {
                // Sent in parts: INCR first, then a part each time the
                // requestor has deleted the property, and an empty one last.
                XSelectInput(display, request.requestor, PropertyChangeMask);
                const long size = long(it->second.size());
                XChangeProperty(display, request.requestor, request.property, XInternAtom(display, "INCR", False),
                    32, PropModeReplace, reinterpret_cast<const unsigned char*>(&size), 1);
                transfer = Transfer {request.requestor, request.property, request.target, it->second, false};
                notify.property = request.property;
            } else if (it != offers.cend()) {
                XChangeProperty(display, request.requestor, request.property, request.target, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->second.constData()), int(it->second.size()));
                notify.property = request.property;
            }
        }
        XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&notify));
        XFlush(display);
    }

    void keyPressed(const XKeyEvent& key)
    {
        // Look the code up now: typing maps characters onto spare codes.
        int perCode = 0;
        KeySym* syms = XGetKeyboardMapping(display, KeyCode(key.keycode), 1, &perCode);
        const KeySym keysym = syms && perCode > 0 ? syms[0] : NoSymbol;
        if (syms)
            XFree(syms);
        if (key.state & ControlMask) {
            if (keysym == XK_v) {
                pasteStates << (key.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask));
                if (readsOnPaste)
                    requestClipboard("UTF8_STRING");
            }
            return;
        }
        // Shift+Insert: the primary selection, as the classic X terminals.
        if (keysym == XK_Insert) {
            insertStates << (key.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask));
            if (readsOnPaste)
                requestSelection("PRIMARY", "UTF8_STRING");
            return;
        }
        if (keysym == XK_Return)
            typed += QLatin1Char('\n');
        else if ((keysym & 0xFF000000) == 0x01000000)
            typed += QString::fromUcs4(std::u32string(1, char32_t(keysym & 0xFFFFFF)).c_str());
        else if (keysym >= 0x20 && keysym <= 0xFF)
            typed += QChar(char16_t(keysym));
    }
    QString readProperty(Atom property)
    {
        if (property == None)
            return QStringLiteral("<refused>");
        Atom type = None;
        int format = 0;
        unsigned long count = 0, remaining = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(display, window, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count,
                           &remaining, &data);
        const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(count));
        if (data)
            XFree(data);
        return text;
    }
};

class TextInjectionX11Test : public testing::Test
{
protected:
    void SetUp() override
    {
        Clock::setShared(&clock);
        ASSERT_NE(target.display, nullptr);
    }
    void TearDown() override { Clock::setShared(nullptr); }

    // Runs inject() to its end; the test clock stands in for the pauses.
    std::exception_ptr run(const QString& text, InjectionMode mode, bool restore, CancellationToken token = {})
    {
        bool done = false;
        std::exception_ptr error;
        // The closure is named so that it outlives its coroutine: the
        // coroutine reads the captures through it.
        auto body = [&]() -> QCoro::Task<void> {
            try {
                co_await service.inject(text, mode, restore, token);
            } catch (...) {
                error = std::current_exception();
            }
            done = true;
        };
        auto task = body();
        for (int step = 0; step < 2000 && !done; ++step) {
            target.pump();
            if (!done)
                clock.advance(TextInjectionService::typingPause);
        }
        target.pump();
        EXPECT_TRUE(done);
        return error;
    }

    TestClock clock;
    TargetWindow target;
    TextInjectionService service;
};

// The whole keymap (every key code's symbols) as the server holds it now.
QList<KeySym> keymap(Display* display)
{
    int minCode = 0, maxCode = 0, perCode = 0;
    XDisplayKeycodes(display, &minCode, &maxCode);
    KeySym* map = XGetKeyboardMapping(display, KeyCode(minCode), maxCode - minCode + 1, &perCode);
    QList<KeySym> out(map, map + (maxCode - minCode + 1) * perCode);
    XFree(map);
    return out;
}

void setKeySymbols(Display* display, KeyCode code, QList<KeySym> symbols)
{
    XChangeKeyboardMapping(display, code, int(symbols.size()), symbols.data(), 1);
    XSync(display, False);
}

QList<KeySym> keySymbols(Display* display, KeyCode code)
{
    int perCode = 0;
    KeySym* map = XGetKeyboardMapping(display, code, 1, &perCode);
    QList<KeySym> out(map, map + perCode);
    XFree(map);
    return out;
}

TEST_F(TextInjectionX11Test, TypesAnyUnicodeTextAndGivesTheKeymapBackAfterADelay)
{
    const QList<KeySym> before = keymap(target.display);
    const QString text = dictated + QStringLiteral(" 👍\nÉté");
    EXPECT_FALSE(run(text, InjectionMode::type, false));
    EXPECT_TRUE(target.waitFor([&] { return target.typed.size() >= text.size(); }));
    EXPECT_EQ(target.typed, text);
    // Typed keys tell nothing of their arrival.
    EXPECT_EQ(runTask(service.insertionReceipt()).value, InsertionReceipt::unconfirmed);
    // A slow target may still look up the last characters: not yet restored.
    EXPECT_NE(keymap(target.display), before);
    clock.advance(X11KeySynthesizer::keymapRestoreDelay);
    EXPECT_EQ(keymap(target.display), before);
}

TEST_F(TextInjectionX11Test, PasteFallbackAndForeignKeymapChangesLeaveTheKeymapAsFound)
{
    const KeyCode vCode = XKeysymToKeycode(target.display, XK_v);
    ASSERT_NE(vCode, 0);
    const QList<KeySym> vSymbols = keySymbols(target.display, vCode);
    setKeySymbols(target.display, vCode, {XK_Cyrillic_em, XK_Cyrillic_EM}); // a layout without a Latin v
    const QList<KeySym> before = keymap(target.display);

    EXPECT_FALSE(run(QStringLiteral("pasted"), InjectionMode::paste, false));
    ASSERT_TRUE(target.waitFor([&] { return !target.received.isEmpty(); }));
    EXPECT_EQ(target.received.value(0), QStringLiteral("pasted"));
    clock.advance(X11KeySynthesizer::keymapRestoreDelay);
    EXPECT_EQ(keymap(target.display), before);

    // Another program maps a key onto a code we used meanwhile: its change stays.
    EXPECT_FALSE(run(QStringLiteral("é"), InjectionMode::type, false));
    const QList<KeySym> during = keymap(target.display);
    int perCode = 0, minCode = 0, maxCode = 0;
    XDisplayKeycodes(target.display, &minCode, &maxCode);
    XFree(XGetKeyboardMapping(target.display, KeyCode(minCode), 1, &perCode));
    const qsizetype changed = std::mismatch(during.begin(), during.end(), before.begin()).first - during.begin();
    ASSERT_LT(changed, during.size());
    const KeyCode used = KeyCode(minCode + changed / perCode);
    setKeySymbols(target.display, used, {XK_F20});
    const QList<KeySym> foreign = keySymbols(target.display, used);
    clock.advance(X11KeySynthesizer::keymapRestoreDelay);
    EXPECT_EQ(keySymbols(target.display, used), foreign);

    setKeySymbols(target.display, used, {NoSymbol});
    setKeySymbols(target.display, vCode, vSymbols);
}

// Most terminals paste the clipboard with Shift+Control+V; the classic X
// terminals bind no key to the clipboard and paste the primary selection with
// Shift+Insert, which leaves the clipboard alone. A modifier the user still
// holds (Alt of the hotkey) is let go first, so the shortcut arrives as it is.
TEST_F(TextInjectionX11Test, PasteShortcutFollowsTheWindowClassAndDropsHeldModifiers)
{
    const struct {
        const char* className;
        unsigned int state;
        bool primary;
    } cases[] = {
        {"MurmeloTarget", ControlMask, false},
        {"Gnome-terminal", ShiftMask | ControlMask, false},
        {"kitty", ShiftMask | ControlMask, false},
        {"st-256color", ShiftMask | ControlMask, false},
        {"XTerm", ShiftMask, true},
        {"UXTerm", ShiftMask, true},
        {"URxvt", ShiftMask, true},
        {"Eterm", ShiftMask, true},
    };
    const KeyCode alt = XKeysymToKeycode(target.display, XK_Alt_L);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.className);
        target.setClass(c.className);
        target.pasteStates.clear();
        target.insertStates.clear();
        target.received.clear();
        QGuiApplication::clipboard()->setText(QStringLiteral("copied"));
        XTestFakeKeyEvent(target.display, alt, True, CurrentTime);
        XSync(target.display, False);
        EXPECT_FALSE(run(QStringLiteral("x"), InjectionMode::paste, false));
        XTestFakeKeyEvent(target.display, alt, False, CurrentTime);
        ASSERT_TRUE(target.waitFor([&] { return !target.received.isEmpty(); }));
        EXPECT_EQ(target.received.value(0), QStringLiteral("x"));
        EXPECT_EQ(c.primary ? target.insertStates : target.pasteStates, QList<unsigned int> {c.state});
        EXPECT_TRUE((c.primary ? target.pasteStates : target.insertStates).isEmpty());
        EXPECT_EQ(QGuiApplication::clipboard()->text(), c.primary ? QStringLiteral("copied") : QStringLiteral("x"));
    }
}

// A foreign owner that never answers one of its targets costs the paste no
// more than the copy's time limit, and what it did answer comes back.
TEST_F(TextInjectionX11Test, ClipboardOfASlowForeignOwnerIsSavedWithinItsLimit)
{
    target.ownClipboard({{"UTF8_STRING", "abc"}, {"text/plain;charset=utf-8", "abc"}, {"TIMESTAMP", "0"},
        {"image/png", "PNG"}, {"image/bmp", "BMP"}, {"application/x-slow", {}}});
    target.neverAnswered = "application/x-slow";
    const auto start = clock.now();
    EXPECT_FALSE(run(QStringLiteral("dictated"), InjectionMode::paste, true));
    EXPECT_LE(clock.now() - start, Clipboard::copyTimeLimit + 100ms);
    ASSERT_TRUE(target.waitFor([&] { return !target.received.isEmpty(); }));
    EXPECT_EQ(target.received.value(0), QStringLiteral("dictated"));
    EXPECT_EQ(target.requestedTargets,
        (QList<QByteArray> {"TARGETS", "text/plain;charset=utf-8", "image/png", "application/x-slow"}));

    clock.advance(TextInjectionService::restoreDelay);
    const QMimeData* restored = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->text(), QStringLiteral("abc"));
    EXPECT_EQ(restored->data(QStringLiteral("image/png")), QByteArray("PNG"));
}

// Many X11 programs offer their text only as UTF8_STRING, no MIME type.
TEST_F(TextInjectionX11Test, TextOfferedOnlyAsUtf8StringIsSavedAsPlainText)
{
    target.ownClipboard({{"UTF8_STRING", "Grüße"}, {"TIMESTAMP", "0"}});
    EXPECT_FALSE(run(QStringLiteral("dictated"), InjectionMode::paste, true));
    ASSERT_TRUE(target.waitFor([&] { return !target.received.isEmpty(); }));
    clock.advance(TextInjectionService::restoreDelay);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("Grüße"));
    EXPECT_EQ(target.requestedTargets, (QList<QByteArray> {"TARGETS", "UTF8_STRING"}));
}

// Contents larger than one property arrive in parts (INCR) and are kept whole.
TEST_F(TextInjectionX11Test, LargeClipboardContentsOfAForeignOwnerArriveInParts)
{
    QByteArray image(300 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < image.size(); ++i)
        image[i] = char(i * 7 % 251);
    target.ownClipboard({{"text/plain", "abc"}, {"image/png", image}});
    EXPECT_FALSE(run(QStringLiteral("dictated"), InjectionMode::paste, true));
    ASSERT_TRUE(target.waitFor([&] { return !target.received.isEmpty(); }));
    EXPECT_EQ(target.received.value(0), QStringLiteral("dictated"));

    clock.advance(TextInjectionService::restoreDelay);
    const QMimeData* restored = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->text(), QStringLiteral("abc"));
    EXPECT_EQ(restored->data(QStringLiteral("image/png")), image);
}

// A second paste within the restore delay whose shortcut cannot be sent still
// brings the user's own contents back.
TEST_F(TextInjectionX11Test, FailedPasteInARowStillRestoresTheUsersContents)
{
    QGuiApplication::clipboard()->setText(QStringLiteral("mine"));
    EXPECT_FALSE(run(QStringLiteral("first"), InjectionMode::paste, true));
    target.waitFor([&] { return target.received.size() >= 1; });
    clock.advance(400ms);

    const KeyCode control = XKeysymToKeycode(target.display, XK_Control_L);
    const QList<KeySym> controlSymbols = keySymbols(target.display, control);
    setKeySymbols(target.display, control, {NoSymbol}); // no Control key to send
    const auto error = run(QStringLiteral("second"), InjectionMode::paste, true);
    setKeySymbols(target.display, control, controlSymbols);
    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), TextInjectionError);

    clock.advance(800ms);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("mine"));
}

TEST_F(TextInjectionX11Test, CancelledTypingStopsAndReportsTheCancellation)
{
    CancellationToken token;
    bool done = false;
    std::exception_ptr error;
    auto body = [&]() -> QCoro::Task<void> {
        try {
            co_await service.inject(QStringLiteral("abcdef"), InjectionMode::type, false, token);
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
    };
    auto task = body();
    for (int i = 0; i < 2; ++i) {
        target.pump(); // look each character up before its spare code is reused
        clock.advance(10ms);
    }
    target.pump();
    token.cancel();
    QCoreApplication::processEvents();
    target.waitFor([&] { return done; });
    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), TextInjectionCancelled);
    target.waitFor([&] { return target.typed.size() >= 3; });
    EXPECT_EQ(target.typed, QStringLiteral("abc"));
}

TEST_F(TextInjectionX11Test, PasteArrivesAndThePreviousClipboardComesBackInFull)
{
    auto* previous = new QMimeData;
    previous->setText(QStringLiteral("abc"));
    previous->setHtml(QStringLiteral("<b>abc</b>"));
    previous->setData(QStringLiteral("application/x-murmelo-test"), QByteArray("\x01\x02\x03", 3));
    QGuiApplication::clipboard()->setMimeData(previous);

    EXPECT_FALSE(run(dictated, InjectionMode::paste, true));
    ASSERT_TRUE(target.waitFor([&] { return !target.received.isEmpty(); }));
    EXPECT_EQ(target.received.value(0), dictated);

    clock.advance(799ms);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), dictated);
    clock.advance(1ms);
    const QMimeData* restored = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->text(), QStringLiteral("abc"));
    EXPECT_EQ(restored->html(), QStringLiteral("<b>abc</b>"));
    EXPECT_EQ(restored->data(QStringLiteral("application/x-murmelo-test")), QByteArray("\x01\x02\x03", 3));

    // Other applications see the old contents again too.
    target.received.clear();
    target.requestClipboard("UTF8_STRING");
    ASSERT_TRUE(target.waitFor([&] { return target.received.size() >= 1; }));
    target.requestClipboard("text/html");
    ASSERT_TRUE(target.waitFor([&] { return target.received.size() >= 2; }));
    EXPECT_EQ(target.received[0], QStringLiteral("abc"));
    EXPECT_TRUE(target.received[1].contains(QStringLiteral("<b>abc</b>")));
}

// Holds: the user's clipboard comes back only once the application pasted
// into has read the dictated text (this program has answered its request
// for it), never before restoreDelay after the paste keys, and restoreBound
// after them when it never reads. A clipboard manager that copies every
// change is not the application pasted into. A second dictation while the
// first waits is read before anything comes back, and what comes back is the
// user's own contents, not the first dictation.
TEST_F(TextInjectionX11Test, TheUsersClipboardComesBackOnlyOnceThePastedTextWasRead)
{
    struct Row {
        const char* name;
        std::optional<std::chrono::milliseconds> readAfter; // after the (last) paste keys; none: never
        bool clipboardManager = false; // another client reads each change at once
        bool secondDictation = false;  // 0.5 s after the first, which was read at once
    };
    const Row rows[] = {
        {"the target reads at once", 0ms},
        {"the target reads 1.5 s after the paste keys", 1500ms},
        {"the target reads just before the bound", TextInjectionService::restoreBound - 1ms},
        {"the target never reads", std::nullopt},
        {"a clipboard manager reads at once, the target 1.5 s after", 1500ms, true},
        {"a second dictation while the first waits, read 1.5 s after its keys", 1500ms, false, true},
        {"a second dictation while the first waits, never read", std::nullopt, false, true},
    };
    const auto clipboardText = [] { return QGuiApplication::clipboard()->text(); };
    const QString mine = QStringLiteral("mine");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QGuiApplication::clipboard()->setText(mine);
        target.received.clear();
        target.pasteStates.clear();
        target.readsOnPaste = row.secondDictation;
        std::optional<TargetWindow> manager;
        if (row.clipboardManager)
            manager.emplace();
        target.activate();

        EXPECT_FALSE(run(QStringLiteral("first"), InjectionMode::paste, true));
        ASSERT_TRUE(target.waitFor([&] { return target.pasteStates.size() == 1; }));
        if (manager) {
            manager->requestClipboard("UTF8_STRING");
            ASSERT_TRUE(manager->waitFor([&] { return !manager->received.isEmpty(); }));
            EXPECT_EQ(manager->received.value(0), QStringLiteral("first"));
        }
        QString last = QStringLiteral("first");
        if (row.secondDictation) {
            ASSERT_TRUE(target.waitFor([&] { return target.received.size() == 1; }));
            clock.advance(500ms);
            EXPECT_EQ(clipboardText(), last);
            target.readsOnPaste = false;
            EXPECT_FALSE(run(QStringLiteral("second"), InjectionMode::paste, true));
            ASSERT_TRUE(target.waitFor([&] { return target.pasteStates.size() == 2; }));
            last = QStringLiteral("second");
        }
        const qsizetype readsBefore = target.received.size();
        // The paste is taken once the target has read it, not taken when it
        // has not by the bound; a clipboard manager's read is not the target's.
        std::optional<InsertionReceipt> receipt;
        auto awaitReceipt = [&]() -> QCoro::Task<void> { receipt = co_await service.insertionReceipt(); };
        auto receiptTask = awaitReceipt();

        if (!row.readAfter) {
            clock.advance(TextInjectionService::restoreBound - 1ms);
            EXPECT_EQ(clipboardText(), last) << "restored before the bound";
            EXPECT_FALSE(receipt) << "settled before the bound";
            clock.advance(1ms);
            EXPECT_EQ(clipboardText(), mine) << "not restored at the bound";
            EXPECT_TRUE(target.waitFor([&] { return receipt.has_value(); }));
            EXPECT_EQ(receipt, InsertionReceipt::notTaken);
            continue;
        }
        clock.advance(*row.readAfter);
        EXPECT_EQ(clipboardText(), last) << "restored before the target read";
        QCoreApplication::processEvents();
        EXPECT_FALSE(receipt) << "settled before the target read";
        target.requestClipboard("UTF8_STRING");
        ASSERT_TRUE(target.waitFor([&] { return target.received.size() > readsBefore; }));
        EXPECT_EQ(target.received.value(readsBefore), last) << "the target did not get the dictation";
        EXPECT_TRUE(target.waitFor([&] { return receipt.has_value(); }));
        EXPECT_EQ(receipt, InsertionReceipt::taken);
        if (*row.readAfter < TextInjectionService::restoreDelay) {
            clock.advance(TextInjectionService::restoreDelay - *row.readAfter - 1ms);
            EXPECT_EQ(clipboardText(), last) << "restored before the delay";
            clock.advance(1ms);
            EXPECT_EQ(clipboardText(), mine);
        } else {
            EXPECT_TRUE(target.waitFor([&] { return clipboardText() == mine; }))
                << "not restored once read: " << clipboardText().toStdString();
        }
        // Nothing else comes back later.
        clock.advance(TextInjectionService::restoreBound);
        EXPECT_EQ(clipboardText(), mine);
    }
}

TEST_F(TextInjectionX11Test, PastesInARowRestoreTheUsersOwnContents)
{
    QGuiApplication::clipboard()->setText(QStringLiteral("mine"));
    EXPECT_FALSE(run(QStringLiteral("first"), InjectionMode::paste, true));
    target.waitFor([&] { return target.received.size() >= 1; });
    clock.advance(400ms);
    EXPECT_FALSE(run(QStringLiteral("second"), InjectionMode::paste, true));
    target.waitFor([&] { return target.received.size() >= 2; });
    EXPECT_EQ(target.received, (QStringList{"first", "second"}));
    clock.advance(800ms);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("mine"));
}

TEST_F(TextInjectionX11Test, PasteWithoutRestoreOrOnAnEmptyClipboardLeavesTheText)
{
    QGuiApplication::clipboard()->clear();
    EXPECT_FALSE(run(QStringLiteral("one"), InjectionMode::paste, true));
    clock.advance(1000ms);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("one"));

    EXPECT_FALSE(run(QStringLiteral("two"), InjectionMode::paste, false));
    clock.advance(1000ms);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("two"));

    // An empty text changes nothing.
    EXPECT_FALSE(run(QString(), InjectionMode::paste, true));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("two"));
}

TEST_F(TextInjectionX11Test, FrontmostApplicationComesFromTheActiveWindow)
{
    const auto app = X11Workspace::frontmostApplication();
    ASSERT_TRUE(app);
    EXPECT_EQ(app->name, QStringLiteral("MurmeloTarget"));
    EXPECT_EQ(app->applicationId, QStringLiteral("murmelotarget"));
    EXPECT_EQ(app->processId, qint64(getpid()));
    EXPECT_EQ(service.getActiveApplicationName(), QStringLiteral("MurmeloTarget"));
    EXPECT_EQ(runTask(service.hasFocusedTextField()).value, true);

    XDeleteProperty(target.display, DefaultRootWindow(target.display),
                    XInternAtom(target.display, "_NET_ACTIVE_WINDOW", False));
    XSync(target.display, False);
    EXPECT_FALSE(service.getActiveApplicationName());
    EXPECT_EQ(runTask(service.hasFocusedTextField()).value, true);
}

} // namespace
