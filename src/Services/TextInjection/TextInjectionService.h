#pragma once

#include "Services/TextInjection/TextInjectionServiceProtocol.h"

#include <QMimeData>
#include <QObject>

#include <memory>
#include <optional>

class X11KeySynthesizer;

// Puts dictated text into the focused application: through the clipboard and
// a synthesised paste shortcut (paste), or as synthetic key presses (type). Main
// thread only.
class TextInjectionService : public QObject, public TextInjectionServiceProtocol
{
    Q_OBJECT
public:
    using TextInjectionError = ::TextInjectionError;

    // How long after a paste the previous clipboard contents come back.
    static constexpr std::chrono::milliseconds restoreDelay{800};
    // Pause after each typed character.
    static constexpr std::chrono::milliseconds typingPause{10};

    explicit TextInjectionService(QObject* parent = nullptr);
    ~TextInjectionService() override;

    QCoro::Task<void> inject(QString text, InjectionMode mode, bool restoreClipboard,
                             CancellationToken token = {}) override;
    bool hasFocusedTextField() override;
    std::optional<QString> getActiveApplicationName() override;

    // X11 has no secure keyboard entry that blocks synthetic input.
    static bool isSecureEventInputEnabled() { return false; }

private:
    QCoro::Task<void> injectViaPaste(QString text, bool restoreClipboard);
    QCoro::Task<void> injectViaTyping(QString text, CancellationToken token);
    void scheduleRestore();

    std::unique_ptr<X11KeySynthesizer> m_keys;
    // The clipboard contents from before the first of a run of pastes, kept
    // until the restore has run.
    std::shared_ptr<const QMimeData> m_savedClipboardContent;
    std::optional<quint64> m_pendingRestore;
};
