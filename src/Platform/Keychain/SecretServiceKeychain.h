#pragma once

#include "Platform/Keychain/Keychain.h"

// The Secret Service (gnome-keyring, KWallet's bridge, KeePassXC ...) through
// QtKeychain. Items are stored under one fixed service name with the item name
// as key. The insecure plain-text fallback of QtKeychain stays off: without a
// Secret Service every operation fails.
class SecretServiceKeychain : public Keychain {
public:
    static inline const QString serviceName = QStringLiteral("Murmelo");

    explicit SecretServiceKeychain(QString service = serviceName);

    QCoro::Task<KeychainResult> read(QString item) override;
    QCoro::Task<KeychainResult> write(QString item, QByteArray data) override;
    QCoro::Task<KeychainResult> remove(QString item) override;

private:
    QString m_service;
};
