#pragma once

#include "Platform/Keychain/Keychain.h"

#include <QMap>

#include <functional>

// A keychain in memory, answering on the next turn of the event loop like the
// real one. Tests can make reads or writes fail.
class InMemoryKeychain : public Keychain {
public:
    QCoro::Task<KeychainResult> read(QString item) override;
    QCoro::Task<KeychainResult> write(QString item, QByteArray data) override;
    QCoro::Task<KeychainResult> remove(QString item) override;

    QMap<QString, QByteArray> items;
    // Called as a read answers, with the item's name (lets a test act mid-load).
    std::function<void(const QString&)> onRead;
    bool failReads = false;
    bool failWrites = false;
    int operationCount = 0;
    static constexpr int failureCode = 5;
};
