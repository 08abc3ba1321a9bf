/*
 * Serves the sync key, password and key version from an in-memory cache while a background task
 * carries the writes to the user's keychain. A set changes the cache, queues the write and starts
 * the writer if none is running; the writer empties the queue in order, then signals idle. A load
 * or flush waits for that signal, and load then refills the cache item by item. The shared State
 * outlives the object, so a writer or load still running keeps valid data. Nothing is locked, so
 * calls must stay on one thread.
 */
#include "Services/Sync/SyncKeychain.h"

#include "Async/AsyncEvent.h"
#include "Async/TaskHandle.h"
#include "Platform/Keychain/Keychain.h"
#include "Services/Logging/LoggingService.h"

#include <QStringDecoder>

#include <deque>
#include <limits>

namespace {

const QString category = QStringLiteral("SyncKeychain");

struct PendingWrite {
    QString item;
    std::optional<QByteArray> data; // nullopt: remove
};

} // namespace

struct SyncKeychain::State {
    std::shared_ptr<Keychain> keychain;
    QHash<QString, QByteArray> values; // by item name
    // Lets load() tell whether an item changed while its read was suspended; removals count too.
    QHash<QString, quint64> writeCount; // by item name: writes made in this process
    std::deque<PendingWrite> queue;
    bool writerRunning = false;
    AsyncEvent idle;

    // Nothing is queued at first, so load() and flush() must not wait before the first write.
    State() { idle.set(); }
};

namespace {

void startWriter(std::shared_ptr<SyncKeychain::State> state)
{
    TaskHandle::start([state](CancellationToken) -> QCoro::Task<void> {
        while (!state->queue.empty()) {
            // Taken off the queue before the wait, since set() may append while the keychain
            // works.
            PendingWrite op = std::move(state->queue.front());
            state->queue.pop_front();
            if (op.data) {
                auto writing = state->keychain->write(op.item, *op.data);
                const KeychainResult result = co_await std::move(writing);
                // A failed write is logged and not retried; the cache keeps the new value for this
                // process.
                if (!result.ok())
                    logError(QStringLiteral("Keychain write failed (status %1)").arg(result.code), category);
            } else {
                auto removing = state->keychain->remove(op.item);
                const KeychainResult result = co_await std::move(removing);
                if (result.status == KeychainResult::Status::failed)
                    logWarning(QStringLiteral("Keychain delete failed (status %1)").arg(result.code), category);
            }
        }
        // No suspension lies between the empty-queue check and this line, so a set() either lands
        // in this loop or finds no writer and starts a new one.
        state->writerRunning = false;
        state->idle.set();
    });
}

} // namespace

SyncKeychain::SyncKeychain(std::shared_ptr<Keychain> keychain, std::function<QString()> namespaceProvider)
    : d(std::make_shared<State>())
    , m_namespace(std::move(namespaceProvider))
{
    d->keychain = std::move(keychain);
}

SyncKeychain::~SyncKeychain() = default;

QString SyncKeychain::itemName(const QString& namespaceText, const QString& valueName)
{
    return QStringLiteral("com.murmelo.sync.") + namespaceText + QLatin1Char('.') + valueName;
}

// Builds the number digit by digit: "-42" goes 0, -4, -42 and returns as it is, while "+42" is
// negated at the end. Empty text, a lone sign or a non-digit such as in "4x" gives 0.
qint64 SyncKeychain::parseKeyVersion(const QByteArray& bytes)
{
    qsizetype i = 0;
    bool negative = false;
    if (i < bytes.size() && (bytes[i] == '+' || bytes[i] == '-')) {
        negative = bytes[i] == '-';
        ++i;
    }
    if (i == bytes.size())
        return 0;
    // Accumulated as a negative number so that the lowest value fits too.
    qint64 value = 0;
    constexpr qint64 lowest = std::numeric_limits<qint64>::min();
    for (; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c < '0' || c > '9')
            return 0;
        const int digit = c - '0';
        // Checks before multiplying, because signed overflow is undefined. With
        // -922337203685477580 so far, digit 8 still fits and gives the lowest value, while digit 9
        // makes the limit -922337203685477579 and the text is rejected.
        if (value < (lowest + digit) / 10)
            return 0;
        value = value * 10 - digit;
    }
    if (negative)
        return value;
    // The lowest value has no positive counterpart in 64 bits, so it is accepted with a minus sign
    // only.
    if (value == lowest)
        return 0;
    return -value;
}

std::optional<QByteArray> SyncKeychain::get(const QString& valueName) const
{
    const auto it = d->values.constFind(itemName(m_namespace(), valueName));
    if (it == d->values.cend())
        return std::nullopt;
    return *it;
}

void SyncKeychain::set(const QString& namespaceText, const QString& valueName, const std::optional<QByteArray>& data)
{
    const QString item = itemName(namespaceText, valueName);
    if (data)
        d->values.insert(item, *data);
    else
        d->values.remove(item);
    // Must change on removal as well, or a load in progress could bring a removed value back.
    ++d->writeCount[item];
    d->queue.push_back(PendingWrite {item, data});
    if (d->writerRunning)
        return;
    d->writerRunning = true;
    // A fresh, unset event for this run of the writer; it must be in place before startWriter(),
    // which sets it when the queue is empty.
    d->idle = AsyncEvent();
    startWriter(d);
}

std::optional<QByteArray> SyncKeychain::symmetricKey() const
{
    return get(symmetricKeyName);
}

void SyncKeychain::setSymmetricKey(const std::optional<QByteArray>& key)
{
    set(m_namespace(), symmetricKeyName, key);
}

std::optional<QString> SyncKeychain::encryptionPassword() const
{
    const auto bytes = get(encryptionPasswordName);
    if (!bytes)
        return std::nullopt;
    // Stateless makes a sequence cut off at the end an error instead of keeping it for a next
    // call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(*bytes);
    // Asked after the conversion to QString, since decode() does its work only then. Bytes that
    // are not valid UTF-8 read as no password.
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

void SyncKeychain::setEncryptionPassword(const std::optional<QString>& password)
{
    set(m_namespace(), encryptionPasswordName, password ? std::optional<QByteArray>(password->toUtf8()) : std::nullopt);
}

qint64 SyncKeychain::keyVersion() const
{
    const auto bytes = get(keyVersionName);
    return bytes ? parseKeyVersion(*bytes) : 0;
}

void SyncKeychain::setKeyVersion(qint64 version)
{
    set(m_namespace(), keyVersionName, QByteArray::number(version));
}

void SyncKeychain::clear()
{
    clear(m_namespace());
}

void SyncKeychain::clear(const QString& namespaceText)
{
    for (const QString& name : {symmetricKeyName, encryptionPasswordName, keyVersionName})
        set(namespaceText, name, std::nullopt);
    logInfo(QStringLiteral("Sync keychain cleared"), category);
}

QCoro::Task<void> SyncKeychain::load()
{
    auto state = d;
    // Fixed for the whole load, so that the three values come from one account even if the user
    // changes during a wait.
    const QString namespaceText = m_namespace();
    for (const QString& name : {symmetricKeyName, encryptionPasswordName, keyVersionName}) {
        const QString item = itemName(namespaceText, name);
        // Writes made before this read must land first, so that it sees them.
        while (!state->idle.isSet()) {
            // Held in a local because set() may replace state->idle during the wait; the loop then
            // looks at the current event again.
            AsyncEvent idle = state->idle;
            co_await idle;
        }
        const quint64 writesBefore = state->writeCount.value(item);
        auto reading = state->keychain->read(item);
        const KeychainResult result = co_await std::move(reading);
        // A value written while the read ran is newer than what it read.
        if (state->writeCount.value(item) != writesBefore)
            continue;
        if (result.ok())
            state->values.insert(item, result.data);
        else if (result.status == KeychainResult::Status::notFound)
            state->values.remove(item);
        else
            logWarning(QStringLiteral("Keychain read failed (status %1)").arg(result.code), category);
    }
}

QCoro::Task<void> SyncKeychain::flush()
{
    auto state = d;
    // Writes added during the wait start a new event, so the loop waits for those as well.
    while (!state->idle.isSet()) {
        AsyncEvent idle = state->idle;
        co_await idle;
    }
}
