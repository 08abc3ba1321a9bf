#pragma once

#include <QString>

#include <optional>

// Whether the application starts when the user logs in.
enum class LoginItemStatus { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

// The application's login item. Register and unregister return nothing on
// success and the failure's description otherwise; the status is read afresh
// on every call.
class LoginItemService {
public:
    virtual ~LoginItemService() = default;
    virtual LoginItemStatus status() const = 0;
    virtual std::optional<QString> registerItem() = 0;
    virtual std::optional<QString> unregisterItem() = 0;
    // An entry of this program that no longer reads as it would register it
    // (an older version's, a program since moved): not registered, yet it may
    // still start the program at login, so switching launch at login off
    // removes it too.
    virtual bool holdsOutdatedEntry() const { return false; }
};

// The login item as an XDG autostart entry ($XDG_CONFIG_HOME/autostart). An
// entry that is present, not switched off and reads exactly as this program
// writes it is enabled; one of any other text (a program since moved, an
// older version's entry) is not registered, so registering rewrites it, and
// when it starts a program of this program's file name it is an outdated
// entry of this program. One that the desktop's startup settings switched off
// (Hidden=true, X-GNOME-Autostart-enabled=false) waits for the user's
// approval and is never rewritten: registering it fails and leaves it as it
// is. No entry is not registered. Registering writes the entry atomically;
// unregistering removes it. The entry starts the program with
// loginStartArgument, so that a start at login can tell itself from one by
// the user.
class XdgAutostartLoginItem : public LoginItemService {
public:
    static inline const QString defaultFileName = QStringLiteral("murmelo.desktop");
    static inline const QString loginStartArgument = QStringLiteral("--autostart");

    // executable defaults to this process's program.
    explicit XdgAutostartLoginItem(QString executable = QString(), QString fileName = defaultFileName);

    static QString autostartFolder();
    QString entryPath() const;
    QString entryText() const;

    LoginItemStatus status() const override;
    std::optional<QString> registerItem() override;
    std::optional<QString> unregisterItem() override;
    bool holdsOutdatedEntry() const override;

private:
    QString m_executable;
    QString m_fileName;
};
