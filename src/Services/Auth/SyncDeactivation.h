#pragma once

#include <QString>

#include <optional>

// What the authentication service needs of history sync when an account's
// session ends on this device (sign-out, account deletion): stop the periodic
// sync, delete the sync keychain items and the last-sync stamps of the account
// named here, and reset the sync status. The account is named explicitly,
// because by the time sync looks, the token storage may already be cleared.
// nullopt names the "no-user" namespace. Synchronous, main thread, never fails.
class SyncDeactivation {
public:
    virtual ~SyncDeactivation() = default;
    virtual void deactivate(const std::optional<QString>& userId) = 0;
};
