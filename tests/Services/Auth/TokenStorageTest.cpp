/*
 * Exercises token storage whose instances share one cache in front of a keychain, with an
 * in-memory keychain in place of the real one. Setters change the cache at once and queue keychain
 * writes; flush waits for those writes, and reload reads the keychain into the cache again, as a
 * new launch would. Tests therefore flush before looking at keychain items and reload after
 * changing them directly. The shared keychain and defaults are static state that the fixture sets
 * before each of its tests and clears afterwards. The last test checks the same clearing rule on a
 * storage without a keychain.
 */
#include "AuthTestSupport.h"

#include "Core/UserDefaults.h"
#include "Platform/Keychain/InMemoryKeychain.h"
#include "Services/Auth/InMemoryTokenStorage.h"
#include "Services/Auth/KeychainTokenStorage.h"
#include "Services/Logging/LoggingService.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using Key = KeychainTokenStorage;

// Gives each test its own keychain and defaults, so nothing stored carries over from one test to
// the next.
class KeychainTokenStorageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        UserDefaults::setStandard(&defaults);
        keychain = std::make_shared<InMemoryKeychain>();
        KeychainTokenStorage::setSharedKeychain(keychain);
    }
    void TearDown() override
    {
        // Pending writes finish first, while the keychain and defaults they belong to are still in
        // place.
        runToCompletion(KeychainTokenStorage::flushPendingWrites());
        KeychainTokenStorage::setSharedKeychain(nullptr);
        UserDefaults::setStandard(nullptr);
    }
    void flush() { runToCompletion(KeychainTokenStorage::flushPendingWrites()); }
    void reload() { runToCompletion(KeychainTokenStorage::loadShared()); }

    UserDefaults defaults { QString() };
    // Kept as the concrete type so that tests can edit items, refuse writes and hook into reads.
    std::shared_ptr<InMemoryKeychain> keychain;
};

TEST_F(KeychainTokenStorageTest, WritesGoThroughAndEveryInstanceSeesThem)
{
    KeychainTokenStorage writer;
    KeychainTokenStorage reader;
    EXPECT_FALSE(reader.accessToken());
    writer.setAccessToken(QString("first"));
    writer.setAccessToken(QString("second"));
    writer.setRefreshToken(QString("refresh"));
    writer.setUserData(QByteArray("{\"user_id\":\"u\"}"));
    EXPECT_EQ(reader.accessToken(), "second"); // served at once from the shared cache
    flush();
    // Of the two writes to this item the later one must win.
    EXPECT_EQ(keychain->items.value(Key::accessTokenKey), "second");
    EXPECT_EQ(keychain->items.value(Key::refreshTokenKey), "refresh");

    // An absent value removes the item rather than storing an empty one.
    writer.setAccessToken(std::nullopt);
    writer.setUserData(std::nullopt);
    flush();
    EXPECT_FALSE(keychain->items.contains(Key::accessTokenKey));
    EXPECT_FALSE(keychain->items.contains(Key::userDataKey));

    // A fresh process loads what the keychain holds.
    keychain->items.insert(Key::accessTokenKey, "from-disk");
    reload();
    EXPECT_EQ(reader.accessToken(), "from-disk");
    EXPECT_EQ(reader.refreshToken(), "refresh");
    EXPECT_TRUE(KeychainTokenStorage::isLoaded());
}

TEST_F(KeychainTokenStorageTest, LoadsAreSharedAndKeepWritesMadeMeanwhile)
{
    keychain->items.insert(Key::accessTokenKey, "on-disk");
    keychain->items.insert(Key::refreshTokenKey, "refresh-on-disk");
    KeychainTokenStorage storage;
    // Written while the load reads its last item, after it has read this one.
    keychain->onRead = [&](const QString& item) {
        // When the load finishes it still holds "on-disk" for the access token, which must not
        // replace "rotated".
        if (item == Key::deviceIdKey)
            storage.setAccessToken(QString("rotated"));
    };
    auto launchCheck = KeychainTokenStorage::loadShared();
    auto fallback = KeychainTokenStorage::loadShared(); // the second caller joins the running load
    runToCompletion(std::move(launchCheck));
    runToCompletion(std::move(fallback));
    EXPECT_TRUE(KeychainTokenStorage::isLoaded());
    EXPECT_EQ(storage.accessToken(), "rotated");
    EXPECT_EQ(storage.refreshToken(), "refresh-on-disk");
    // A second, separate load would have brought the count to 11.
    EXPECT_EQ(keychain->operationCount, 6); // five reads, one write
    flush();
    EXPECT_EQ(keychain->items.value(Key::accessTokenKey), "rotated");
}

TEST_F(KeychainTokenStorageTest, FlushAtQuitWaitsForEveryPendingWrite)
{
    auto idle = KeychainTokenStorage::flushPendingWrites();
    EXPECT_TRUE(idle.isReady()); // nothing pending: done at once

    KeychainTokenStorage storage;
    storage.setAccessToken(QString("a1"));
    storage.setRefreshToken(QString("r1"));
    auto flushing = KeychainTokenStorage::flushPendingWrites();
    EXPECT_FALSE(flushing.isReady());
    // flushing must wait for this write too, though it was queued after the flush began.
    storage.setRefreshToken(QString("r2")); // queued while the flush waits
    runToCompletion(std::move(flushing));
    EXPECT_EQ(keychain->items.value(Key::accessTokenKey), "a1");
    EXPECT_EQ(keychain->items.value(Key::refreshTokenKey), "r2");
}

TEST_F(KeychainTokenStorageTest, ExpiryTextRoundTrips)
{
    const QDateTime whole = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
    // The text is seconds with a fraction: whole seconds keep ".0", and 250 ms become ".25".
    EXPECT_EQ(KeychainTokenStorage::encodeExpiry(whole), "1700000000.0");
    const QDateTime fractional = QDateTime::fromMSecsSinceEpoch(1'700'000'000'250, Qt::UTC);
    EXPECT_EQ(KeychainTokenStorage::encodeExpiry(fractional), "1700000000.25");
    EXPECT_EQ(KeychainTokenStorage::decodeExpiry("1700000000.25"), fractional);
    // The whole text must be a number: spaces, trailing letters and doubled signs are refused.
    for (const char* bad : { "", " 1.0", "1.0x", "soon", "+-1" })
        EXPECT_FALSE(KeychainTokenStorage::decodeExpiry(bad).has_value()) << bad;

    KeychainTokenStorage storage;
    storage.setAccessTokenExpiresAt(fractional);
    flush();
    reload();
    EXPECT_EQ(storage.accessTokenExpiresAt(), fractional);
    keychain->items.insert(Key::expiresAtKey, "tomorrow");
    reload();
    // Stored text that cannot be decoded reads as no expiry.
    EXPECT_FALSE(storage.accessTokenExpiresAt().has_value());
}

TEST_F(KeychainTokenStorageTest, ARefusedWriteKeepsTheStoredValue)
{
    KeychainTokenStorage storage;
    storage.setRefreshToken(QString("old"));
    flush();
    keychain->failWrites = true;
    storage.setRefreshToken(QString("new"));
    // The removal is refused like the write before it, so "old" stays in the keychain though the
    // cache is empty.
    storage.clear();
    flush();
    EXPECT_EQ(keychain->items.value(Key::refreshTokenKey), "old");
    keychain->failWrites = false;
    reload();
    EXPECT_EQ(storage.refreshToken(), "old");
}

TEST_F(KeychainTokenStorageTest, DeviceIdIsMirroredAndRecoveredAndSurvivesClear)
{
    KeychainTokenStorage storage;
    EXPECT_FALSE(storage.deviceId());
    storage.setDeviceId(QString("device-1"));
    storage.setAccessToken(QString("a"));
    // The mirror in the defaults is written at once, before any flush.
    EXPECT_EQ(defaults.string(Key::deviceIdKey), "device-1");
    storage.clear();
    EXPECT_FALSE(storage.accessToken());
    EXPECT_EQ(storage.deviceId(), "device-1");
    flush();
    EXPECT_FALSE(keychain->items.contains(Key::accessTokenKey));

    // The keychain lost the item: the mirror serves and is written back.
    keychain->items.remove(Key::deviceIdKey);
    reload();
    EXPECT_EQ(storage.deviceId(), "device-1");
    flush();
    EXPECT_EQ(keychain->items.value(Key::deviceIdKey), "device-1");

    storage.setDeviceId(std::nullopt);
    // The mirror has to go as well, or the next load would bring the identifier back.
    EXPECT_FALSE(defaults.contains(Key::deviceIdKey));
    EXPECT_FALSE(storage.deviceId());
}

TEST(InMemoryTokenStorageTest, ClearKeepsTheDeviceId)
{
    InMemoryTokenStorage storage;
    EXPECT_FALSE(storage.accessToken());
    storage.setAccessToken(QString("a"));
    storage.setRefreshToken(QString("r"));
    storage.setAccessTokenExpiresAt(QDateTime::currentDateTimeUtc());
    storage.setUserData(QByteArray("u"));
    storage.setDeviceId(QString("d"));
    storage.clear();
    EXPECT_FALSE(storage.accessToken() || storage.refreshToken() || storage.accessTokenExpiresAt() || storage.userData());
    EXPECT_EQ(storage.deviceId(), "d");
}

} // namespace
