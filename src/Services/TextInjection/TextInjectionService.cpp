#include "Services/TextInjection/TextInjectionService.h"

#include "Async/AsyncEvent.h"
#include "Async/Clock.h"
#include "Async/Sleep.h"
#include "Platform/Accessibility/AtSpiAccessibilityFocus.h"
#include "Platform/Input/Clipboard.h"
#include "Platform/Input/X11KeySynthesizer.h"
#include "Platform/Workspace/FrontmostApplication.h"
#include "Services/Logging/LoggingService.h"

#include <QCoro/QCoroTimer>
#include <QTextBoundaryFinder>

namespace {

const QString category = QStringLiteral("TextInjection");

QList<QString> graphemes(const QString& text)
{
    QList<QString> out;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    while (finder.toNextBoundary() != -1) {
        const qsizetype end = finder.position();
        if (end > start)
            out << text.mid(start, end - start);
        start = end;
    }
    return out;
}

void throwFor(X11KeySynthesizer::Result result)
{
    switch (result) {
    case X11KeySynthesizer::Result::ok:
        return;
    case X11KeySynthesizer::Result::noDisplay:
        throw TextInjectionError(TextInjectionError::failedToCreateEventSource);
    case X11KeySynthesizer::Result::noKey:
        throw TextInjectionError(TextInjectionError::failedToCreateKeyEvent);
    }
}

// How a paste reaches the application: the selection that holds the text and
// the keys that make the application read it.
struct PasteRoute {
    Clipboard::Selection selection = Clipboard::Selection::clipboard;
    X11KeySynthesizer::PasteShortcut shortcut = X11KeySynthesizer::PasteShortcut::controlV;
};

// Terminal emulators take Control+V as a key for the program running in them.
// Most paste the clipboard with Shift+Control+V; the classic X terminals bind
// no key to the clipboard at all and paste the primary selection with
// Shift+Insert. Keyed by the lower-case WM_CLASS class.
PasteRoute pasteRouteFor(const std::optional<FrontmostApplication>& app)
{
    static const char* const primarySelectionTerminals[] = {
        "xterm", "uxterm", "urxvt", "rxvt", "rxvt-unicode", "aterm", "eterm", "mrxvt", "kterm",
    };
    static const char* const clipboardTerminals[] = {
        "gnome-terminal",
        "gnome-terminal-server",
        "konsole",
        "alacritty",
        "kitty",
        "terminator",
        "tilix",
        "xfce4-terminal",
        "lxterminal",
        "mate-terminal",
        "org.wezfurlong.wezterm",
        "wezterm",
        "foot",
        "footclient",
        "st",
        "st-256color",
        "qterminal",
        "terminology",
        "sakura",
        "guake",
        "tilda",
        "yakuake",
        "kgx",
        "org.gnome.console",
        "org.gnome.ptyxis",
        "ptyxis",
        "deepin-terminal",
        "cool-retro-term",
    };
    if (!app)
        return {};
    for (const char* terminal : primarySelectionTerminals) {
        if (app->applicationId == QLatin1String(terminal))
            return {Clipboard::Selection::primary, X11KeySynthesizer::PasteShortcut::shiftInsert};
    }
    for (const char* terminal : clipboardTerminals) {
        if (app->applicationId == QLatin1String(terminal))
            return {Clipboard::Selection::clipboard, X11KeySynthesizer::PasteShortcut::shiftControlV};
    }
    return {};
}

int slotOf(Clipboard::Selection selection)
{
    return selection == Clipboard::Selection::primary ? 1 : 0;
}

// Roles of elements made for entering text.
bool isTextFieldRole(quint32 role)
{
    switch (role) {
    case AccessibleElement::roleText:
    case AccessibleElement::roleEntry:
    case AccessibleElement::rolePasswordText:
    case AccessibleElement::roleComboBox:
    case AccessibleElement::roleTerminal:
    case AccessibleElement::roleDocumentText:
    case AccessibleElement::roleEditbar:
        return true;
    default:
        return false;
    }
}

// Roles of elements that take no text (lists, tables, trees, bars, menus,
// images, buttons, boxes, sliders, labels, panes, tab lists).
bool isNoTextFieldRole(quint32 role)
{
    switch (role) {
    case AccessibleElement::roleList:
    case AccessibleElement::roleListBox:
    case AccessibleElement::roleTable:
    case AccessibleElement::roleTree:
    case AccessibleElement::roleTreeTable:
    case AccessibleElement::roleToolBar:
    case AccessibleElement::roleMenuBar:
    case AccessibleElement::roleMenu:
    case AccessibleElement::rolePopupMenu:
    case AccessibleElement::roleMenuItem:
    case AccessibleElement::roleCheckMenuItem:
    case AccessibleElement::roleRadioMenuItem:
    case AccessibleElement::roleImage:
    case AccessibleElement::roleIcon:
    case AccessibleElement::rolePushButton:
    case AccessibleElement::roleToggleButton:
    case AccessibleElement::rolePushButtonMenu:
    case AccessibleElement::roleCheckBox:
    case AccessibleElement::roleRadioButton:
    case AccessibleElement::roleSlider:
    case AccessibleElement::roleLabel:
    case AccessibleElement::roleStatic:
    case AccessibleElement::roleScrollPane:
    case AccessibleElement::roleSplitPane:
    case AccessibleElement::rolePageTabList:
        return true;
    default:
        return false;
    }
}

qint64 frontmostProcess()
{
    const auto app = X11Workspace::frontmostApplication();
    return app ? app->processId : 0;
}

std::optional<QString> activeApplicationName()
{
    const auto app = X11Workspace::frontmostApplication();
    if (!app || app->name.isEmpty())
        return std::nullopt;
    return app->name;
}

QCoro::Task<void> requestBusAndLog()
{
    const QDBusConnection sessionBus = QDBusConnection::sessionBus();
    QString error;
    const QString address = co_await AtSpiAccessibilityFocus::requestBus(sessionBus, &error);
    if (address.isEmpty()) {
        logWarning(QStringLiteral("♿ Accessibility bus not available at start: ") + error, category);
        co_return;
    }
    logInfo(QStringLiteral("♿ Accessibility bus requested at start"), category);
    const bool registry = co_await AtSpiAccessibilityFocus::startRegistry(address);
    if (registry)
        logInfo(QStringLiteral("♿ Accessibility registry running"), category);
    else
        logWarning(QStringLiteral("♿ Accessibility registry did not answer at start"), category);
}

} // namespace

struct TextInjectionService::PendingRestore {
    quint64 earliest = 0; // restoreDelay after the paste
    quint64 latest = 0;   // restoreBound after it
    bool earliestPassed = false;
    bool read = false;
    std::unique_ptr<Clipboard::RequestWatch> reads;
};

// Settled once the paste was read, restoreBound after its keys without a
// read, at once for typed text. Shared with those who wait for it, which
// may outlive the service.
struct TextInjectionService::Delivery {
    AsyncEvent settled;
    bool typed = false;
    bool taken = false;
    quint64 bound = 0;
    std::unique_ptr<Clipboard::RequestWatch> reads;
};

TextInjectionService::TextInjectionService(QObject* parent)
    : TextInjectionService(std::make_unique<AtSpiAccessibilityFocus>(), parent)
{
}

TextInjectionService::TextInjectionService(std::unique_ptr<AccessibilityFocus> focus, QObject* parent)
    : QObject(parent), m_keys(std::make_unique<X11KeySynthesizer>()), m_focus(std::move(focus))
{
}

TextInjectionService::~TextInjectionService()
{
    cancelRestore(Clipboard::Selection::clipboard);
    cancelRestore(Clipboard::Selection::primary);
    endDelivery();
}

QCoro::Task<void> TextInjectionService::inject(QString text, InjectionMode mode, bool restoreClipboard,
                                               CancellationToken token)
{
    if (text.isEmpty())
        co_return;
    const auto app = getActiveApplicationName();
    logInfo(QStringLiteral("🧩 Injecting text: mode=") + injectionModeName(mode) + QStringLiteral(" len=")
                + QString::number(graphemes(text).size()) + QStringLiteral(" activeApp=")
                + app.value_or(QStringLiteral("Unknown")) + QStringLiteral(" restoreClipboard=")
                + (restoreClipboard ? QStringLiteral("true") : QStringLiteral("false")),
            category);
    if (mode == InjectionMode::type)
        co_await injectViaTyping(std::move(text), std::move(token));
    else
        co_await injectViaPaste(std::move(text), restoreClipboard);
}

QCoro::Task<void> TextInjectionService::injectViaPaste(QString text, bool restoreClipboard)
{
    QPointer<TextInjectionService> self(this);
    const auto refusal = co_await insertionRefusal();
    if (!self)
        co_return;
    if (refusal == TextInjectionError::secureInputEnabled)
        logWarning(QStringLiteral("🔒 Secure Input enabled — cannot paste"), category);
    else if (refusal)
        logWarning(QStringLiteral("🔒 Focused element not told in time — cannot paste"), category);
    if (refusal)
        throw TextInjectionError(*refusal);
    const auto target = X11Workspace::frontmostApplication();
    const unsigned long targetWindow = target ? target->window : 0;
    const PasteRoute route = pasteRouteFor(target);
    const Clipboard::Selection selection = route.selection;
    Held& held = m_held[slotOf(selection)];
    bool tookOverRestore = false;
    if (m_pendingRestore[slotOf(selection)]) {
        // A paste while the previous one through this selection waits for
        // its restore: the selection holds the previous dictation, so the
        // user's own contents saved then are the ones to bring back, once
        // this dictation has been read (never over it).
        cancelRestore(selection);
        tookOverRestore = true;
    } else if (restoreClipboard) {
        auto saved = co_await Clipboard::copyContents(selection);
        if (!self)
            co_return;
        // An empty clipboard is left with the text; the primary selection,
        // which the user did not fill for this, is given up again.
        held = Held {saved || selection == Clipboard::Selection::primary, std::move(saved)};
    }
    Clipboard::setText(text, selection);

    // Let queued work on the main thread run before the shortcut is sent.
    QTimer yieldTimer;
    yieldTimer.setSingleShot(true);
    yieldTimer.start(0);
    co_await yieldTimer;
    if (!self)
        co_return;

    watchDelivery(selection, targetWindow);
    const auto result = m_keys->sendPasteShortcut(route.shortcut);
    if (result != X11KeySynthesizer::Result::ok) {
        endDelivery();
        // The restore of the earlier paste was cancelled for this one; without
        // it the user's own contents would be lost.
        if (tookOverRestore)
            scheduleRestore(selection, targetWindow, false);
        throwFor(result);
    }

    if ((restoreClipboard || tookOverRestore) && held.saved)
        scheduleRestore(selection, targetWindow, true);
    else if (restoreClipboard)
        held = Held {};
}

// The application reads the pasted text from this program's event loop,
// after the paste keys.
void TextInjectionService::watchDelivery(Clipboard::Selection selection, unsigned long targetWindow)
{
    endDelivery();
    auto delivery = std::make_shared<Delivery>();
    m_delivery = delivery;
    Delivery* d = delivery.get();
    d->reads = std::make_unique<Clipboard::RequestWatch>(
        targetWindow,
        [this, d] {
            if (d->taken || d->settled.isSet())
                return;
            d->taken = true;
            if (d->bound)
                Clock::shared().cancelScheduled(std::exchange(d->bound, 0));
            d->settled.set();
            // Not from inside the watch's own call.
            QMetaObject::invokeMethod(
                this,
                [this, d] {
                    if (m_delivery.get() == d)
                        d->reads.reset();
                },
                Qt::QueuedConnection);
        },
        selection);
    d->bound = Clock::shared().schedule(restoreBound, this, [d] {
        d->bound = 0;
        d->reads.reset();
        d->settled.set();
    });
}

// Settles the last delivery as it stands.
void TextInjectionService::endDelivery()
{
    const auto delivery = std::exchange(m_delivery, nullptr);
    if (!delivery)
        return;
    if (delivery->bound)
        Clock::shared().cancelScheduled(std::exchange(delivery->bound, 0));
    delivery->reads.reset();
    delivery->settled.set();
}

std::optional<InsertionReceipt> TextInjectionService::settledReceipt() const
{
    if (!m_delivery)
        return InsertionReceipt::unconfirmed;
    if (!m_delivery->settled.isSet())
        return std::nullopt;
    if (m_delivery->typed)
        return InsertionReceipt::unconfirmed;
    return m_delivery->taken ? InsertionReceipt::taken : InsertionReceipt::notTaken;
}

QCoro::Task<InsertionReceipt> TextInjectionService::insertionReceipt()
{
    const std::shared_ptr<Delivery> delivery = m_delivery;
    if (!delivery)
        co_return InsertionReceipt::unconfirmed;
    const AsyncEvent settled = delivery->settled;
    co_await settled;
    if (delivery->typed)
        co_return InsertionReceipt::unconfirmed;
    co_return delivery->taken ? InsertionReceipt::taken : InsertionReceipt::notTaken;
}

// The target asks for the selection from our event loop, after the paste
// shortcut; a loaded machine or a slow application may take more than a
// second. The saved contents come back once it has been answered (not
// before restoreDelay), or after restoreBound without a request. Without
// paste keys sent there is no read to wait for.
void TextInjectionService::scheduleRestore(Clipboard::Selection selection, unsigned long targetWindow,
                                           bool awaitRead)
{
    cancelRestore(selection);
    if (!m_held[slotOf(selection)].saved)
        return;
    const quint64 generation = ++m_restoreGeneration;
    auto& slot = m_pendingRestore[slotOf(selection)];
    slot = std::make_unique<PendingRestore>();
    PendingRestore* pending = slot.get();
    pending->read = !awaitRead;
    pending->reads = std::make_unique<Clipboard::RequestWatch>(
        targetWindow,
        [this, pending, generation, selection] {
            pending->read = true;
            // After the answer to this request has gone out.
            if (pending->earliestPassed)
                QMetaObject::invokeMethod(
                    this,
                    [this, generation, selection] {
                        if (m_pendingRestore[slotOf(selection)] && generation == m_restoreGeneration)
                            restoreNow(selection);
                    },
                    Qt::QueuedConnection);
        },
        selection);
    pending->earliest = Clock::shared().schedule(restoreDelay, this, [this, pending, selection] {
        pending->earliest = 0;
        pending->earliestPassed = true;
        if (pending->read)
            restoreNow(selection);
    });
    pending->latest = Clock::shared().schedule(restoreBound, this, [this, pending, selection] {
        pending->latest = 0;
        restoreNow(selection);
    });
}

void TextInjectionService::cancelRestore(Clipboard::Selection selection)
{
    auto& pending = m_pendingRestore[slotOf(selection)];
    if (!pending)
        return;
    if (pending->earliest)
        Clock::shared().cancelScheduled(pending->earliest);
    if (pending->latest)
        Clock::shared().cancelScheduled(pending->latest);
    pending.reset();
}

void TextInjectionService::restoreNow(Clipboard::Selection selection)
{
    cancelRestore(selection);
    const Held held = std::exchange(m_held[slotOf(selection)], Held {});
    if (!held.saved)
        return;
    if (held.contents)
        Clipboard::setContents(*held.contents, selection);
    else
        Clipboard::clear(selection);
}

QCoro::Task<void> TextInjectionService::injectViaTyping(QString text, CancellationToken token)
{
    QPointer<TextInjectionService> self(this);
    const auto refusal = co_await insertionRefusal();
    if (!self)
        co_return;
    if (refusal == TextInjectionError::secureInputEnabled)
        logWarning(QStringLiteral("🔒 Secure Input enabled — cannot type-inject"), category);
    else if (refusal)
        logWarning(QStringLiteral("🔒 Focused element not told in time — cannot type-inject"), category);
    if (refusal)
        throw TextInjectionError(*refusal);
    endDelivery();
    m_delivery = std::make_shared<Delivery>();
    m_delivery->typed = true;
    m_delivery->settled.set();
    const QList<QString> characters = graphemes(text);
    for (const QString& character : characters) {
        const auto result = m_keys->typeText(character);
        if (result != X11KeySynthesizer::Result::ok) {
            m_keys->finishTyping();
            throwFor(result);
        }
        co_await sleepFor(typingPause, token);
        if (!self)
            co_return;
        if (token.isCancelled()) {
            m_keys->finishTyping();
            throw TextInjectionCancelled();
        }
    }
    m_keys->finishTyping();
}

void TextInjectionService::requestAccessibilityBus()
{
    requestBusAndLog();
}

// No question touches this service once it has the answer: the service may
// have gone meanwhile.
QCoro::Task<bool> TextInjectionService::isSecureEventInputEnabled()
{
    const auto element = co_await m_focus->focusedElement(frontmostProcess());
    co_return element && element->role == AccessibleElement::rolePasswordText;
}

// An application that is not on the accessibility bus at all tells nobody
// what has its focus: the text goes in as into a text field. One that is on
// the bus may have a password field focused whenever it does not answer.
// The answer hasFocusedTextField() had just before about the same window is
// taken as it is, unless the process may still register on a new bus.
QCoro::Task<std::optional<TextInjectionError::Kind>> TextInjectionService::insertionRefusal()
{
    const auto app = X11Workspace::frontmostApplication();
    const qint64 process = app ? app->processId : 0;
    std::optional<RecentAnswer> recent = std::exchange(m_recentAnswer, std::nullopt);
    FocusAnswer answer;
    if (recent && recent->processId == process && recent->window == (app ? app->window : 0)
        && Clock::shared().now() - recent->at <= answerReuse && !recent->answer.mayRegisterLater)
        answer = recent->answer;
    else
        answer = co_await m_focus->focusAnswer(process);
    if (answer.element)
        co_return answer.element->role == AccessibleElement::rolePasswordText
            ? std::optional(TextInjectionError::secureInputEnabled)
            : std::nullopt;
    if (answer.onTheBus)
        co_return TextInjectionError::focusNotTold;
    logDebug(QStringLiteral("🔍 ") + activeApplicationName().value_or(QStringLiteral("?"))
                 + QStringLiteral(" is not on the accessibility bus — its focus cannot be told"),
             category);
    co_return std::nullopt;
}

// Leans towards yes: no only for an element whose role takes no text and
// that shows no sign of editable text.
QCoro::Task<bool> TextInjectionService::hasFocusedTextField()
{
    QPointer<TextInjectionService> self(this);
    const auto app = X11Workspace::frontmostApplication();
    const qint64 process = app ? app->processId : 0;
    const FocusAnswer answer = co_await m_focus->focusAnswer(process);
    if (self)
        m_recentAnswer = RecentAnswer {answer, process, app ? app->window : 0, Clock::shared().now()};
    const auto& element = answer.element;
    if (!element) {
        const auto name = activeApplicationName();
        logDebug(QStringLiteral("🔍 Can't get focused element in ") + name.value_or(QStringLiteral("?"))
                     + QStringLiteral(" — assuming text field"),
                 category);
        co_return true;
    }
    if (isTextFieldRole(element->role))
        co_return true;
    // A value that can be changed, or characters it reports, make it a text
    // field whatever its role.
    if (element->editable || element->hasEditableText || element->hasText)
        co_return true;
    if (isNoTextFieldRole(element->role)) {
        logDebug(QStringLiteral("🔍 Focused role=") + element->roleName + QStringLiteral(" — no text field"), category);
        co_return false;
    }
    logDebug(QStringLiteral("🔍 Focused role=") + element->roleName + QStringLiteral(" — assuming text field"), category);
    co_return true;
}

std::optional<QString> TextInjectionService::getActiveApplicationName()
{
    return activeApplicationName();
}
