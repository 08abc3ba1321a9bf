#pragma once

#include "Async/Clock.h"
#include "Platform/Accessibility/AccessibilityFocus.h"
#include "Platform/Input/Clipboard.h"
#include "Services/TextInjection/TextInjectionServiceProtocol.h"

#include <QMimeData>
#include <QObject>

#include <array>
#include <memory>
#include <optional>

class X11KeySynthesizer;

// Puts dictated text into the focused application: through the clipboard and
// a synthesised paste shortcut (paste), or as synthetic key presses (type). Main
// thread only. What has the focus is asked of the desktop's accessibility bus.
//
// A paste goes the way the application in front takes one: the clipboard and
// Control+V, the clipboard and Shift+Control+V in most terminal emulators, or
// the primary selection and Shift+Insert in the classic X terminals (xterm,
// rxvt and their kin bind no key to the clipboard). The selection used comes
// back as it was; the other one is not touched. A paste counts as taken once
// the application in front has read the text from this program.
class TextInjectionService : public QObject, public TextInjectionServiceProtocol
{
    Q_OBJECT
public:
    using TextInjectionError = ::TextInjectionError;

    // The previous clipboard contents come back once the application pasted
    // into has read the dictated text, but not before restoreDelay after the
    // paste; restoreBound after it when that application never reads.
    static constexpr std::chrono::milliseconds restoreDelay{800};
    static constexpr std::chrono::milliseconds restoreBound{5000};
    // Pause after each typed character.
    static constexpr std::chrono::milliseconds typingPause{10};
    // How long after hasFocusedTextField() has its answer an insertion into
    // the same window takes that answer instead of asking again.
    static constexpr std::chrono::milliseconds answerReuse{1000};

    explicit TextInjectionService(QObject* parent = nullptr);
    explicit TextInjectionService(std::unique_ptr<AccessibilityFocus> focus, QObject* parent = nullptr);
    ~TextInjectionService() override;

    QCoro::Task<void> inject(QString text, InjectionMode mode, bool restoreClipboard,
                             CancellationToken token = {}) override;
    QCoro::Task<bool> hasFocusedTextField() override;
    std::optional<QString> getActiveApplicationName() override;
    // Taken once the application in front has read the paste, not taken when
    // it has not restoreBound after the paste keys; unconfirmed for typing.
    QCoro::Task<InsertionReceipt> insertionReceipt() override;
    std::optional<InsertionReceipt> settledReceipt() const override;

    // Asks for the desktop's accessibility bus (starting it when nothing has
    // yet), so that the applications on the display have registered there
    // by the first dictation; logs the outcome. Called once at start.
    static void requestAccessibilityBus();

    // Whether a password field has the focus: the text must then be neither
    // pasted nor typed. Asked anew each time; off when the focus cannot be told.
    QCoro::Task<bool> isSecureEventInputEnabled();

private:
    // Why the text must be neither pasted nor typed now, if it must not: a
    // focused password field, or an application on the accessibility bus
    // that did not tell what has its focus in time. Takes the answer of a
    // hasFocusedTextField() just before, else asks anew.
    QCoro::Task<std::optional<TextInjectionError::Kind>> insertionRefusal();
    QCoro::Task<void> injectViaPaste(QString text, bool restoreClipboard);
    QCoro::Task<void> injectViaTyping(QString text, CancellationToken token);
    void scheduleRestore(Clipboard::Selection selection, unsigned long targetWindow, bool awaitRead);
    void cancelRestore(Clipboard::Selection selection);
    void restoreNow(Clipboard::Selection selection);
    void watchDelivery(Clipboard::Selection selection, unsigned long targetWindow);
    void endDelivery();

    std::unique_ptr<X11KeySynthesizer> m_keys;
    std::unique_ptr<AccessibilityFocus> m_focus;
    // What a selection held before the first of a run of pastes through it,
    // kept until the restore has run. Saved: the restore is due (nullptr
    // contents: the selection is given up, for the primary selection that
    // was empty).
    struct Held {
        bool saved = false;
        std::shared_ptr<const QMimeData> contents;
    };
    std::array<Held, 2> m_held;
    // The restore waiting for the last paste through each selection to be read.
    struct PendingRestore;
    std::array<std::unique_ptr<PendingRestore>, 2> m_pendingRestore;
    quint64 m_restoreGeneration = 0;
    // The last answer of hasFocusedTextField(): the window it was about and
    // when it came.
    struct RecentAnswer {
        FocusAnswer answer;
        qint64 processId = 0;
        unsigned long window = 0;
        Clock::TimePoint at;
    };
    std::optional<RecentAnswer> m_recentAnswer;
    // What became of the last insertion.
    struct Delivery;
    std::shared_ptr<Delivery> m_delivery;
};