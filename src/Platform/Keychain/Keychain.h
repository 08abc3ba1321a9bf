#pragma once

#include <QByteArray>
#include <QString>

#include <QCoro/QCoroTask>

// A per-user protected store of named byte items (the desktop's Secret Service
// in the application, an in-memory twin in tests). Its operations are
// asynchronous and run on the main thread.
struct KeychainResult {
    enum class Status { success, notFound, failed };
    Status status = Status::success;
    // The store's numeric status: 0 for success; not-found and failures carry
    // the store's own code.
    int code = 0;
    QByteArray data; // read results only

    bool ok() const { return status == Status::success; }
};

class Keychain {
public:
    virtual ~Keychain() = default;

    virtual QCoro::Task<KeychainResult> read(QString item) = 0;
    // Replaces the item's value; the old value stays when the new one cannot be stored.
    virtual QCoro::Task<KeychainResult> write(QString item, QByteArray data) = 0;
    // Removing an item that does not exist reports notFound.
    virtual QCoro::Task<KeychainResult> remove(QString item) = 0;
};
