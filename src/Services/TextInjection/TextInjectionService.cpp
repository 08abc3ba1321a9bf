#include "Services/TextInjection/TextInjectionService.h"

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

// Terminal emulators take Control+V as a key for the program running in them
// and paste with Shift+Control+V. Keyed by the lower-case WM_CLASS class.
X11KeySynthesizer::PasteShortcut pasteShortcutFor(const std::optional<FrontmostApplication>& app)
{
    static const char* const terminals[] = {
        "gnome-terminal",
        "gnome-terminal-server",
        "konsole",
        "xterm",
        "uxterm",
        "urxvt",
        "rxvt",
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
        "eterm",
    };
    for (const char* terminal : terminals) {
        if (app && app->applicationId == QLatin1String(terminal))
            return X11KeySynthesizer::PasteShortcut::shiftControlV;
    }
    return X11KeySynthesizer::PasteShortcut::controlV;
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
    if (address.isEmpty())
        logWarning(QStringLiteral("♿ Accessibility bus not available at start: ") + error, category);
    else
        logInfo(QStringLiteral("♿ Accessibility bus requested at start"), category);
}

} // namespace

struct TextInjectionService::PendingRestore {
    quint64 earliest = 0; // restoreDelay after the paste
    quint64 latest = 0;   // restoreBound after it
    bool earliestPassed = false;
    bool read = false;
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
    cancelRestore();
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
    bool tookOverRestore = false;
    if (m_pendingRestore) {
        // A paste while the previous one waits for its restore: the
        // clipboard holds the previous dictation, so the user's own contents
        // saved then are the ones to bring back, once this dictation has
        // been read (never over it).
        cancelRestore();
        tookOverRestore = true;
    } else if (restoreClipboard) {
        auto saved = co_await Clipboard::copyContents();
        if (!self)
            co_return;
        m_savedClipboardContent = std::move(saved);
    }
    Clipboard::setText(text);

    // Let queued work on the main thread run before the shortcut is sent.
    QTimer yieldTimer;
    yieldTimer.setSingleShot(true);
    yieldTimer.start(0);
    co_await yieldTimer;
    if (!self)
        co_return;

    const auto target = X11Workspace::frontmostApplication();
    const unsigned long targetWindow = target ? target->window : 0;
    const auto result = m_keys->sendPasteShortcut(pasteShortcutFor(target));
    if (result != X11KeySynthesizer::Result::ok) {
        // The restore of the earlier paste was cancelled for this one; without
        // it the user's own contents would be lost.
        if (tookOverRestore)
            scheduleRestore(targetWindow, false);
        throwFor(result);
    }

    if ((restoreClipboard || tookOverRestore) && m_savedClipboardContent)
        scheduleRestore(targetWindow, true);
    else if (restoreClipboard)
        m_savedClipboardContent.reset();
}

// The target asks for the clipboard from our event loop, after the paste
// shortcut; a loaded machine or a slow application may take more than a
// second. The saved contents come back once it has been answered (not
// before restoreDelay), or after restoreBound without a request. Without
// paste keys sent there is no read to wait for.
void TextInjectionService::scheduleRestore(unsigned long targetWindow, bool awaitRead)
{
    cancelRestore();
    if (!m_savedClipboardContent)
        return;
    const quint64 generation = ++m_restoreGeneration;
    m_pendingRestore = std::make_unique<PendingRestore>();
    PendingRestore* pending = m_pendingRestore.get();
    pending->read = !awaitRead;
    pending->reads = std::make_unique<Clipboard::RequestWatch>(targetWindow, [this, pending, generation] {
        pending->read = true;
        // After the answer to this request has gone out.
        if (pending->earliestPassed)
            QMetaObject::invokeMethod(
                this,
                [this, generation] {
                    if (m_pendingRestore && generation == m_restoreGeneration)
                        restoreNow();
                },
                Qt::QueuedConnection);
    });
    pending->earliest = Clock::shared().schedule(restoreDelay, this, [this, pending] {
        pending->earliest = 0;
        pending->earliestPassed = true;
        if (pending->read)
            restoreNow();
    });
    pending->latest = Clock::shared().schedule(restoreBound, this, [this, pending] {
        pending->latest = 0;
        restoreNow();
    });
}

void TextInjectionService::cancelRestore()
{
    if (!m_pendingRestore)
        return;
    if (m_pendingRestore->earliest)
        Clock::shared().cancelScheduled(m_pendingRestore->earliest);
    if (m_pendingRestore->latest)
        Clock::shared().cancelScheduled(m_pendingRestore->latest);
    m_pendingRestore.reset();
}

void TextInjectionService::restoreNow()
{
    cancelRestore();
    const auto saved = std::exchange(m_savedClipboardContent, nullptr);
    if (saved)
        Clipboard::setContents(*saved);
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
QCoro::Task<std::optional<TextInjectionError::Kind>> TextInjectionService::insertionRefusal()
{
    const FocusAnswer answer = co_await m_focus->focusAnswer(frontmostProcess());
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
    const auto element = co_await m_focus->focusedElement(frontmostProcess());
    if (!element) {
        const auto app = activeApplicationName();
        logDebug(QStringLiteral("🔍 Can't get focused element in ") + app.value_or(QStringLiteral("?"))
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
