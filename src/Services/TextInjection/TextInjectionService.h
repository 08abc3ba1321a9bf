#pragma once

#include "Services/TextInjection/TextInjectionServiceProtocol.h"

#include <QMimeData>
#include <QObject>

#include <memory>
#include <optional>

class AccessibilityFocus;
class X11KeySynthesizer;

// Puts dictated text into the focused application: through the clipboard and
// a synthesised paste shortcut (paste), or as synthetic key presses (type). Main
// thread only. What has the focus is asked of the desktop's accessibility bus.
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

    explicit TextInjectionService(QObject* parent = nullptr);
    explicit TextInjectionService(std::unique_ptr<AccessibilityFocus> focus, QObject* parent = nullptr);
    ~TextInjectionService() override;

    QCoro::Task<void> inject(QString text, InjectionMode mode, bool restoreClipboard,
                             CancellationToken token = {}) override;
    QCoro::Task<bool> hasFocusedTextField() override;
    std::optional<QString> getActiveApplicationName() override;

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
    // that did not tell what has its focus in time. Asked anew each time.
    QCoro::Task<std::optional<TextInjectionError::Kind>> insertionRefusal();
    QCoro::Task<void> injectViaPaste(QString text, bool restoreClipboard);
    QCoro::Task<void> injectViaTyping(QString text, CancellationToken token);
    void scheduleRestore(unsigned long targetWindow, bool awaitRead);
    void cancelRestore();
    void restoreNow();

    std::unique_ptr<X11KeySynthesizer> m_keys;
    std::unique_ptr<AccessibilityFocus> m_focus;
    // The clipboard contents from before the first of a run of pastes, kept
    // until the restore has run.
    std::shared_ptr<const QMimeData> m_savedClipboardContent;
    // The restore waiting for the last paste to be read.
    struct PendingRestore;
    std::unique_ptr<PendingRestore> m_pendingRestore;
    quint64 m_restoreGeneration = 0;
};
