/*
 * Keeps byte items in a map and answers reads, writes and removals as coroutines. Each operation
 * counts itself, yields one turn of the event loop, and only then looks at the failure flags and
 * the map, so a flag or item changed while it is suspended still affects its answer.
 */
#include "Platform/Keychain/InMemoryKeychain.h"

#include <QCoro/QCoroTimer>
#include <QTimer>

namespace {
QCoro::Task<void> nextTurn()
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(0);
    co_await timer;
}

KeychainResult failure()
{
    return KeychainResult { KeychainResult::Status::failed, InMemoryKeychain::failureCode, {} };
}
} // namespace

QCoro::Task<KeychainResult> InMemoryKeychain::read(QString item)
{
    ++operationCount;
    co_await nextTurn();
    // Runs before the flag and the map are looked at, so what the callback changes there already
    // shows in this read.
    if (onRead)
        onRead(item);
    if (failReads)
        co_return failure();
    // Asked separately because value() gives an empty array for a missing key: an item stored
    // empty must still read as success.
    if (!items.contains(item))
        co_return KeychainResult { KeychainResult::Status::notFound, 1, {} };
    co_return KeychainResult { KeychainResult::Status::success, 0, items.value(item) };
}

QCoro::Task<KeychainResult> InMemoryKeychain::write(QString item, QByteArray data)
{
    ++operationCount;
    co_await nextTurn();
    if (failWrites)
        co_return failure();
    items.insert(item, data);
    co_return KeychainResult {};
}

QCoro::Task<KeychainResult> InMemoryKeychain::remove(QString item)
{
    ++operationCount;
    co_await nextTurn();
    if (failWrites)
        co_return failure();
    if (items.remove(item) == 0)
        co_return KeychainResult { KeychainResult::Status::notFound, 1, {} };
    co_return KeychainResult {};
}
