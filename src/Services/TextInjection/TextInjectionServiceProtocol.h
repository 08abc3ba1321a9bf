#pragma once

#include "Async/CancellationToken.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <exception>
#include <optional>

// How text reaches the focused application: through the clipboard and a
// synthesised paste shortcut, or as typed characters.
enum class InjectionMode { paste, type };

inline QString injectionModeName(InjectionMode mode)
{
    return mode == InjectionMode::paste ? QStringLiteral("paste") : QStringLiteral("type");
}

// Failure of a text insertion; what() and localizedDescription() give the
// user-facing text.
class TextInjectionError : public std::exception
{
public:
    enum Kind { secureInputEnabled, failedToCreateEventSource, failedToCreateKeyEvent, focusNotTold };

    explicit TextInjectionError(Kind kind) : m_kind(kind), m_text(describe(kind).toUtf8()) {}

    Kind kind() const { return m_kind; }
    QString localizedDescription() const { return describe(m_kind); }
    const char* what() const noexcept override { return m_text.constData(); }

    static QString describe(Kind kind)
    {
        switch (kind) {
        case secureInputEnabled:
            return QStringLiteral("Cannot insert text: Secure Input is enabled (e.g., focus is in a password field).");
        case failedToCreateEventSource:
            return QStringLiteral("Cannot insert text: failed to create system event source.");
        case failedToCreateKeyEvent:
            return QStringLiteral("Cannot insert text: failed to create keyboard event.");
        case focusNotTold:
            return QStringLiteral(
                "Cannot insert text: the focused field did not answer in time (it may be a password field).");
        }
        return {};
    }

private:
    Kind m_kind;
    QByteArray m_text;
};

// What is known of the text of the last insertion that went ahead.
enum class InsertionReceipt {
    taken,       // the application in front read the pasted text
    notTaken,    // it did not read it within the bound: the text did not arrive
    unconfirmed, // typed as keys: nothing tells whether it arrived
};

// Thrown by inject() when its cancellation token ends a typing run early.
class TextInjectionCancelled : public std::exception
{
public:
    const char* what() const noexcept override { return "Text insertion cancelled."; }
};

class TextInjectionServiceProtocol
{
public:
    virtual ~TextInjectionServiceProtocol() = default;

    // Inserts the text into the focused application. Throws TextInjectionError
    // or TextInjectionCancelled.
    virtual QCoro::Task<void> inject(QString text, InjectionMode mode, bool restoreClipboard,
                                     CancellationToken token = {}) = 0;
    // Whether the focused element takes text; yes when it cannot be told.
    // Asking may take a short while, during which the main thread goes on.
    virtual QCoro::Task<bool> hasFocusedTextField() = 0;
    virtual std::optional<QString> getActiveApplicationName() = 0;
    // What became of the text of the last inject() that returned without an
    // error; may wait, within a bound, for the application to read a paste.
    virtual QCoro::Task<InsertionReceipt> insertionReceipt() { co_return InsertionReceipt::taken; }
    // The same, as far as it is known now: nullopt while the application may
    // still read the paste.
    virtual std::optional<InsertionReceipt> settledReceipt() const { return InsertionReceipt::taken; }
};
