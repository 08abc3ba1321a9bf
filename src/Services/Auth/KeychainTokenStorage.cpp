/*
 * Serves token reads from an in-memory map and carries each change through to the keychain behind
 * it. A setter changes the map under the mutex, then queues an operation on the main thread, where
 * a single writer coroutine works through the queue in order. A load first waits for that writer,
 * then reads the five items and merges them with whatever was written meanwhile. The mutex guards
 * the map, the keychain pointer and the load record, and is not held across an await.
 */
#include "Services/Auth/KeychainTokenStorage.h"

#include "Async/AsyncEvent.h"
#include "Async/TaskHandle.h"
#include "Core/UserDefaults.h"
#include "Platform/Keychain/SecretServiceKeychain.h"
#include "Services/Logging/LoggingService.h"

#include <QCoreApplication>
#include <QMap>
#include <QMutex>
#include <QSet>
#include <QStringDecoder>
#include <QTimeZone>
#include <QThread>

#include <charconv>
#include <cmath>
#include <deque>

namespace {

const QString category = QStringLiteral("TokenStorage");

struct PendingOperation {
    QString item;
    std::optional<QByteArray> data; // nullopt: remove
};

// One read of every item into the cache. Keys written while it runs keep the
// written value: what the load read for them is older.
struct CacheLoad {
    AsyncEvent done;
    QSet<QString> writtenMeanwhile; // guarded by SharedCache::mutex
};

// The process-wide state behind every KeychainTokenStorage.
struct SharedCache {
    QMutex mutex;
    std::shared_ptr<Keychain> keychain;
    QMap<QString, QByteArray> values;
    bool loaded = false;
    std::shared_ptr<CacheLoad> load; // the load in progress, awaited by every caller
    std::deque<PendingOperation> queue; // main thread only
    bool writerRunning = false;         // main thread only
    AsyncEvent idle;                    // set while nothing is queued or running

    // Nothing is queued at first, so a flush before the first write returns at once.
    SharedCache() { idle.set(); }
};

SharedCache& cache()
{
    static SharedCache instance;
    return instance;
}

// The caller must hold the mutex, because the first call may create the keychain. The returned
// shared pointer keeps it alive after the lock is gone, even if another keychain is installed.
std::shared_ptr<Keychain> keychainLocked(SharedCache& c)
{
    if (!c.keychain)
        c.keychain = std::make_shared<SecretServiceKeychain>();
    return c.keychain;
}

// Runs fn inside this call when already on the main thread or when no application object exists;
// otherwise it posts fn and returns before it has run.
void runOnMainThread(std::function<void()> fn)
{
    auto* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread())
        fn();
    else
        QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

void startWriter();

void enqueue(const QString& item, std::optional<QByteArray> data)
{
    // The queue and the writer flag have no lock of their own, so they are touched only from here
    // and from the writer, both on the main thread.
    runOnMainThread([item, data = std::move(data)]() {
        auto& c = cache();
        c.queue.push_back(PendingOperation { item, data });
        if (c.writerRunning)
            return;
        c.writerRunning = true;
        // The event must be replaced before the writer starts: a writer that finished within
        // startWriter() would set the old event, and the new one would then stay unset with
        // nothing running.
        c.idle = AsyncEvent();
        startWriter();
    });
}

void startWriter()
{
    TaskHandle::start([](CancellationToken) -> QCoro::Task<void> {
        auto& c = cache();
        // The queue is checked again after each operation, so entries added during an await are
        // taken by this same writer.
        while (!c.queue.empty()) {
            PendingOperation op = std::move(c.queue.front());
            c.queue.pop_front();
            // The keychain is fetched anew for each operation, so entries still queued when
            // another one is installed go to the new one.
            std::shared_ptr<Keychain> keychain;
            {
                QMutexLocker lock(&c.mutex);
                keychain = keychainLocked(c);
            }
            if (op.data) {
                auto writing = keychain->write(op.item, *op.data);
                const KeychainResult result = co_await std::move(writing);
                if (!result.ok())
                    logError(QStringLiteral("Keychain write failed for %1: %2").arg(op.item).arg(result.code), category);
            } else {
                auto removing = keychain->remove(op.item);
                const KeychainResult result = co_await std::move(removing);
                // Unlike a write, which logs everything that is not ok, a removal logs only the
                // failed status.
                if (result.status == KeychainResult::Status::failed)
                    logWarning(QStringLiteral("Keychain delete failed for %1: %2").arg(op.item).arg(result.code),
                               category);
            }
        }
        // No await lies between the last look at the queue and these two lines, so no main-thread
        // enqueue can slip in and be left without a writer.
        c.writerRunning = false;
        c.idle.set();
    });
}

std::optional<QByteArray> getData(const QString& item)
{
    auto& c = cache();
    QMutexLocker lock(&c.mutex);
    const auto it = c.values.constFind(item);
    if (it == c.values.constEnd())
        return std::nullopt;
    return *it;
}

void setData(const QString& item, const std::optional<QByteArray>& data)
{
    auto& c = cache();
    {
        QMutexLocker lock(&c.mutex);
        if (data)
            c.values.insert(item, *data);
        else
            c.values.remove(item);
        // Noted under the same lock as the change, so a load cannot merge between the two.
        // Removals are noted as well, which lets the merge drop the key.
        if (c.load)
            c.load->writtenMeanwhile.insert(item);
    }
    // The mutex is released first: on the main thread enqueue runs within this call, and the
    // writer takes the same non-recursive mutex.
    enqueue(item, data);
}

// Bytes that are not valid UTF-8 count as no value. The stateless flag makes a sequence cut off at
// the end an error too.
std::optional<QString> textOf(const std::optional<QByteArray>& bytes)
{
    if (!bytes)
        return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(*bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// Reads every item and merges them into the cache; ends the load for every
// caller that awaits it.
QCoro::Task<void> runLoad(std::shared_ptr<CacheLoad> load)
{
    auto& c = cache();
    // Writes made before the load must land first, so that the load sees them.
    co_await KeychainTokenStorage::flushPendingWrites();
    std::shared_ptr<Keychain> keychain;
    {
        QMutexLocker lock(&c.mutex);
        keychain = keychainLocked(c);
    }
    // Results gather in a local map, so readers keep the old cache until the merge.
    QMap<QString, QByteArray> loaded;
    for (const QString& key : { KeychainTokenStorage::accessTokenKey, KeychainTokenStorage::refreshTokenKey,
                                KeychainTokenStorage::expiresAtKey, KeychainTokenStorage::userDataKey,
                                KeychainTokenStorage::deviceIdKey }) {
        auto reading = keychain->read(key);
        const KeychainResult result = co_await std::move(reading);
        // A key that could not be read stays out of the map, and so out of the cache after the
        // merge, unless it was written meanwhile.
        if (result.ok())
            loaded.insert(key, result.data);
        else if (result.status == KeychainResult::Status::failed)
            logWarning(QStringLiteral("Keychain read failed for %1: %2").arg(key).arg(result.code), category);
    }
    {
        QMutexLocker lock(&c.mutex);
        // A load replaced meanwhile (another keychain installed) applies nothing.
        if (c.load == load) {
            // If the refresh token was set during the load, the cache holds the newer text and it
            // replaces the one read; if it was removed, the cache lacks it and the one read is
            // dropped.
            for (const QString& key : load->writtenMeanwhile) {
                if (const auto it = c.values.constFind(key); it != c.values.cend())
                    loaded.insert(key, *it);
                else
                    loaded.remove(key);
            }
            c.values = loaded;
            c.loaded = true;
            c.load.reset();
        }
    }
    // Set even when the load was replaced and applied nothing, so that its waiters still wake. The
    // lock is already released, since they may go on to read the cache.
    load->done.set();
}

} // namespace

std::optional<QString> KeychainTokenStorage::accessToken() const
{
    return textOf(getData(accessTokenKey));
}

// An empty string is stored as an empty item; only nullopt removes it.
void KeychainTokenStorage::setAccessToken(const std::optional<QString>& value)
{
    setData(accessTokenKey, value ? std::optional<QByteArray>(value->toUtf8()) : std::nullopt);
    if (value)
        logDebug(QStringLiteral("Access token stored"), category);
}

std::optional<QString> KeychainTokenStorage::refreshToken() const
{
    return textOf(getData(refreshTokenKey));
}

void KeychainTokenStorage::setRefreshToken(const std::optional<QString>& value)
{
    setData(refreshTokenKey, value ? std::optional<QByteArray>(value->toUtf8()) : std::nullopt);
    if (value)
        logDebug(QStringLiteral("Refresh token stored"), category);
}

std::optional<QDateTime> KeychainTokenStorage::accessTokenExpiresAt() const
{
    const auto bytes = getData(expiresAtKey);
    if (!bytes)
        return std::nullopt;
    // A stored text that does not parse reads as no expiry.
    return decodeExpiry(*bytes);
}

void KeychainTokenStorage::setAccessTokenExpiresAt(const std::optional<QDateTime>& value)
{
    setData(expiresAtKey, value ? std::optional<QByteArray>(encodeExpiry(*value)) : std::nullopt);
}

std::optional<QByteArray> KeychainTokenStorage::userData() const
{
    return getData(userDataKey);
}

void KeychainTokenStorage::setUserData(const std::optional<QByteArray>& value)
{
    setData(userDataKey, value);
    if (value)
        logDebug(QStringLiteral("User data stored"), category);
}

std::optional<QString> KeychainTokenStorage::deviceId() const
{
    auto& defaults = UserDefaults::standard();
    // The keychain's identifier wins: a mirror that differs from it is overwritten.
    if (const auto stored = textOf(getData(deviceIdKey))) {
        if (defaults.string(deviceIdKey) != *stored)
            defaults.setValue(deviceIdKey, *stored);
        return stored;
    }
    const auto mirrored = defaults.string(deviceIdKey);
    if (!mirrored)
        return std::nullopt;
    logInfo(QStringLiteral("Device ID recovered from UserDefaults fallback (Keychain unavailable)"), category);
    // This fills the cache as well as queueing the write, so the next call is answered by the
    // branch above.
    setData(deviceIdKey, mirrored->toUtf8());
    return mirrored;
}

void KeychainTokenStorage::setDeviceId(const std::optional<QString>& value)
{
    auto& defaults = UserDefaults::standard();
    // Both copies must go, or the mirror would bring the identifier back on the next read.
    if (!value) {
        setData(deviceIdKey, std::nullopt);
        defaults.remove(deviceIdKey);
        return;
    }
    setData(deviceIdKey, value->toUtf8());
    defaults.setValue(deviceIdKey, *value);
    logDebug(QStringLiteral("Device ID stored in keychain + UserDefaults (persistent)"), category);
}

void KeychainTokenStorage::clear()
{
    for (const QString& key : { accessTokenKey, refreshTokenKey, expiresAtKey, userDataKey })
        setData(key, std::nullopt);
    logInfo(QStringLiteral("Auth tokens cleared from keychain (deviceId preserved)"), category);
}

const void* KeychainTokenStorage::storageIdentity() const
{
    return &cache();
}

// Dropping the load record makes a running load fail its identity check, so values from the former
// keychain are not applied. Operations already queued are kept.
void KeychainTokenStorage::setSharedKeychain(std::shared_ptr<Keychain> keychain)
{
    auto& c = cache();
    QMutexLocker lock(&c.mutex);
    c.keychain = std::move(keychain);
    c.values.clear();
    c.loaded = false;
    c.load.reset();
}

QCoro::Task<void> KeychainTokenStorage::loadShared()
{
    auto& c = cache();
    std::shared_ptr<CacheLoad> load;
    bool starts = false;
    {
        // Looking for a load and registering a new one happen under one lock, so two callers
        // cannot both start one.
        QMutexLocker lock(&c.mutex);
        if (!c.load) {
            c.load = std::make_shared<CacheLoad>();
            starts = true;
        }
        load = c.load;
    }
    // The load runs on its own: a caller that stops waiting does not end it.
    if (starts)
        runLoad(load);
    // The local shared pointer keeps the event alive after runLoad() has cleared the cache's
    // record.
    co_await load->done;
}

bool KeychainTokenStorage::isLoaded()
{
    auto& c = cache();
    QMutexLocker lock(&c.mutex);
    return c.loaded;
}

QCoro::Task<void> KeychainTokenStorage::flushPendingWrites()
{
    // A write may start a new run, with a new event, before this coroutine resumes, hence the
    // loop. It waits on a copy because enqueue can replace the event in the cache.
    while (!cache().idle.isSet()) {
        AsyncEvent idle = cache().idle;
        co_await idle;
    }
}

// 1700000000500 ms gives "1700000000.5"; 1700000000000 ms gives "1700000000", to which ".0" is
// added.
QByteArray KeychainTokenStorage::encodeExpiry(const QDateTime& time)
{
    const double seconds = static_cast<double>(time.toMSecsSinceEpoch()) / 1000.0;
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
    QByteArray text(buffer, int(result.ptr - buffer));
    if (!text.contains('.'))
        text += ".0";
    return text;
}

std::optional<QDateTime> KeychainTokenStorage::decodeExpiry(const QByteArray& text)
{
    if (text.isEmpty())
        return std::nullopt;
    double seconds = 0;
    const char* begin = text.constData();
    const char* end = begin + text.size();
    const auto result = std::from_chars(begin, end, seconds);
    // The whole text must be consumed, so "12.5x" is refused. from_chars also accepts "inf" and
    // "nan", which the last test rejects.
    if (result.ec != std::errc() || result.ptr != end || !std::isfinite(seconds))
        return std::nullopt;
    // Rounding keeps a double just below a whole millisecond from being cut to the one before.
    return QDateTime::fromMSecsSinceEpoch(std::llround(seconds * 1000.0), Qt::UTC);
}
