#pragma once

#include "Services/Auth/AuthUser.h"
#include "UI/Panels/OfferedPopup.h"

#include <QCoro/QCoroTask>

#include <QAbstractButton>
#include <QWidget>

#include <functional>
#include <optional>

class AuthServiceProtocol;
class DSHover;
class QVBoxLayout;

// Who the account menu shows, worked out from the session alone.
struct AccountPresentation {
    bool isRegistered = false;
    QString displayName; // for a registered user
    QString initial; // the avatar's text
    std::optional<QString> emailHeader; // registered users with an e-mail (even empty)

    static AccountPresentation from(bool isAuthenticated, const std::optional<AuthUser>& user);
    // The first user-perceived character of text, upper-cased.
    static QString firstGraphemeUpper(const QString& text);
};

// One row of the account popover: a symbol, the title, an optional shortcut
// hint (display only) and a faint background under the pointer.
class MenuItemButton : public QAbstractButton {
    Q_OBJECT
public:
    MenuItemButton(const QString& icon, const QString& title, const std::optional<QString>& shortcut,
        bool isDestructive, QWidget* parent = nullptr);

    QString icon() const { return m_icon; }
    std::optional<QString> shortcut() const { return m_shortcut; }
    bool isDestructive() const { return m_destructive; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_icon;
    std::optional<QString> m_shortcut;
    bool m_destructive;
    DSHover* m_pointer;
};

// The account control at the bottom of the main window's sidebar: the
// avatar and the user's name (only the avatar when compact), opening a popup
// menu above it with sign-in or the e-mail, Settings, Usage, Check for
// updates, for a registered user Sign out, and Quit when one is set. When no
// web browser opened the sign-in page, the sign-in section says so and offers
// the page's address to copy: the menu opens again for it once the program
// is active (OfferedPopup).
class AccountDropdownView : public QWidget {
    Q_OBJECT
public:
    // destination: nullopt for the settings' default page, "usage" for usage.
    using OpenSettings = std::function<void(const std::optional<QString>& destination)>;
    using OpenUsage = std::function<void()>;

    static inline const QString usageDestination = QStringLiteral("usage");

    // authService is observed through its isAuthenticatedChanged(bool) and
    // currentUserChanged() signals when it is a QObject that has them.
    AccountDropdownView(AuthServiceProtocol& authService, bool isCompact, OpenSettings onOpenSettings = {},
        OpenUsage onOpenUsage = {}, QWidget* parent = nullptr);
    ~AccountDropdownView() override;

    // What "Check for updates" runs; the application's update service unless set.
    void setCheckForUpdates(std::function<void()> check) { m_checkForUpdates = std::move(check); }
    // Where no tray offers Quit: the menu ends with a Quit row (its Ctrl+Q
    // hint names the shortcut that the application offers in every window).
    void setQuit(std::function<void()> quit);

    AccountPresentation presentation() const;
    QString shownLabel() const; // the name beside the avatar ("" when compact)
    QAbstractButton* accountButton() const { return m_button; }
    QWidget* popover() const { return m_popover; }
    bool isPopoverShown() const;
    // The popover's rows as built now (also while it is closed).
    QList<MenuItemButton*> rows() const;
    QList<QAbstractButton*> signInButtons() const;
    QString emailHeaderText() const;

public slots:
    void refresh();
    void togglePopover();

private:
    void rebuildPopover();
    void closePopover();
    void placePopover();
    // Runs a sign-in or registration start; when no browser could open its
    // page, the menu opens again to offer the page's address.
    void startSignIn(QCoro::Task<void> (AuthServiceProtocol::*start)());
    MenuItemButton* menuItem(const QString& icon, const QString& title, const std::optional<QString>& shortcut,
        bool isDestructive, std::function<void()> action);

    AuthServiceProtocol& m_service;
    bool m_compact;
    OpenSettings m_onOpenSettings;
    OpenUsage m_onOpenUsage;
    std::function<void()> m_checkForUpdates;
    std::function<void()> m_quit;
    QAbstractButton* m_button;
    OfferedPopup* m_popover;
    QVBoxLayout* m_popoverLayout;
};
