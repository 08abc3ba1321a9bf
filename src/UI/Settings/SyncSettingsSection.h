#pragma once

#include "Services/Sync/SyncManagerProtocol.h"

#include <QPointer>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>
#include <stdexcept>

class QLineEdit;
class QBoxLayout;

// Thrown by an unlock whose password does not open the account's key (as
// opposed to a request that failed, which keeps its own description).
class SyncWrongPasswordError : public std::runtime_error {
public:
    SyncWrongPasswordError()
        : std::runtime_error("wrong sync password")
    {
    }
};

// What the sync section needs beyond the engine's observable state. The sync
// engine provides these; until it is wired, the members stay empty and the
// section shows the engine's status only.
struct SyncSectionServices {
    // The engine; null means SyncManagerProtocol::shared().
    SyncManagerProtocol* manager = nullptr;
    // Create the account's key from a new password (first device).
    std::function<QCoro::Task<void>(QString password, QString email)> setupEncryption;
    // Unlock this device with the account's password.
    std::function<QCoro::Task<void>(QString password, QString email)> unlockWithPassword;
    // The sync password stored on this device, read from the keychain's
    // in-memory cache (never waits on the keychain); nullopt when none.
    std::function<std::optional<QString>()> storedPassword;
};

// The sync card: follows the engine's status — loading, set-up (new password
// twice, at least 8 user-perceived characters, nothing trimmed), unlock
// (the account's password), synced (state, sync now, last sync, unsynced
// count, the stored password masked with show/copy) or the error with retry.
// Activates the engine for the account when shown. Main thread only.
class SyncSettingsSection : public QWidget {
    Q_OBJECT
public:
    static constexpr int minimumPasswordLength = 8;
    static constexpr int showPasswordSeconds = 30;
    static constexpr int clipboardClearSeconds = 60;
    static inline const QString hiddenPassword = QString(12, QChar(0x2022));

    SyncSettingsSection(const QString& userEmail, SyncSectionServices services, QWidget* parent = nullptr);

    // User-perceived characters (grapheme clusters).
    static int characterCount(const QString& text);

    SyncManagerProtocol* manager() const;
    bool isProcessing() const { return m_isProcessing; }
    std::optional<QString> errorMessage() const { return m_errorMessage; }
    bool showsPassword() const { return m_showPassword; }
    // Which view the card shows now (for tests and the gallery).
    enum class View { loading, setup, enterPassword, synced, error, unavailable };
    View currentView() const { return m_view; }

    void setPasswords(const QString& password, const QString& confirmation);
    bool canSubmit() const;
    void submit(); // set-up or unlock, by the current view
    void toggleShowPassword();
    void copyPassword();

signals:
    void processingFinished();

protected:
    void showEvent(QShowEvent* event) override;

private:
    // The view the engine's state asks for.
    View wantedView() const;
    // Rebuilds on an engine change, except a view with password fields that
    // stays the same view: rebuilding it would take the typing's focus.
    void followEngine();
    void rebuild();
    QWidget* loadingView();
    QWidget* setupView();
    QWidget* enterPasswordView();
    QWidget* syncedView();
    QWidget* errorView(const QString& message);
    QWidget* secureField(const QString& icon, const QColor& color, const QString& placeholder, bool confirmation);
    void refreshValidation();

    QString m_userEmail;
    SyncSectionServices m_services;
    QBoxLayout* m_cardLayout = nullptr;
    QWidget* m_card = nullptr;
    View m_view = View::loading;

    QString m_password;
    QString m_confirmation;
    bool m_isProcessing = false;
    std::optional<QString> m_errorMessage;
    bool m_showPassword = false;
    bool m_activated = false;

    // Parts of the current view updated in place.
    QWidget* m_minCharsHint = nullptr;
    QWidget* m_mismatchHint = nullptr;
    QWidget* m_submitButton = nullptr;
};
