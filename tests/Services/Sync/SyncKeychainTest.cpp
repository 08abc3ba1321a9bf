/*
 * Checks that the sync secrets are kept apart by account, reach a new instance, and are not lost
 * to a refused write or one that races with a load. Changes reach the store through queued writes,
 * so the tests flush before they look at it, and a new instance has to load before it knows any
 * value. The namespace is asked of a callback, which lets a test change accounts by assigning one
 * string.
 */
#include "Services/Auth/AuthTestSupport.h"

#include "Platform/Keychain/InMemoryKeychain.h"
#include "Services/Sync/SyncKeychain.h"

#include <gtest/gtest.h>

namespace {

class SyncKeychainTest : public ::testing::Test {
protected:
    void flush() { runToCompletion(sync.flush()); }

    // The order of these members matters: the keychain under test is built from the store and its
    // callback reads currentNamespace, so both come first and are destroyed after it.
    std::shared_ptr<InMemoryKeychain> store = std::make_shared<InMemoryKeychain>();
    QString currentNamespace = QStringLiteral("prod|user-1");
    SyncKeychain sync {store, [this] { return currentNamespace; }};
};

TEST_F(SyncKeychainTest, ValuesAreStoredPerNamespaceUnderTheirItemNames)
{
    sync.setSymmetricKey(QByteArray(32, '\x01'));
    sync.setEncryptionPassword(QStringLiteral(" pässword "));
    sync.setKeyVersion(3);
    flush();
    EXPECT_EQ(store->items.value(QStringLiteral("com.murmelo.sync.prod|user-1.symmetricKey")), QByteArray(32, '\x01'));
    EXPECT_EQ(store->items.value(QStringLiteral("com.murmelo.sync.prod|user-1.encryptionPassword")),
        QStringLiteral(" pässword ").toUtf8());
    EXPECT_EQ(store->items.value(QStringLiteral("com.murmelo.sync.prod|user-1.keyVersion")), QByteArray("3"));

    // Another account reads nothing until its own values are there; the
    // first account's items stay.
    currentNamespace = QStringLiteral("prod|user-2");
    runToCompletion(sync.load());
    EXPECT_FALSE(sync.symmetricKey());
    EXPECT_FALSE(sync.encryptionPassword());
    EXPECT_EQ(sync.keyVersion(), 0);
    sync.clear();
    flush();
    EXPECT_EQ(store->items.size(), 3);

    // A new instance (the next launch) reads the values back once loaded.
    currentNamespace = QStringLiteral("prod|user-1");
    SyncKeychain next(store, [this] { return currentNamespace; });
    // Constructing reads nothing: the key is absent until load, although the store already holds
    // it.
    EXPECT_FALSE(next.symmetricKey());
    runToCompletion(next.load());
    EXPECT_EQ(next.symmetricKey(), QByteArray(32, '\x01'));
    EXPECT_EQ(next.encryptionPassword(), QStringLiteral(" pässword "));
    EXPECT_EQ(next.keyVersion(), 3);

    // Clearing a named namespace leaves the current one alone.
    next.clear(QStringLiteral("prod|user-1"));
    runToCompletion(next.flush());
    // The namespace named here is also the current one, so the values held in memory go along with
    // the stored items.
    EXPECT_TRUE(store->items.isEmpty());
    EXPECT_FALSE(next.symmetricKey());
}

TEST_F(SyncKeychainTest, ARefusedWriteKeepsTheStoredKey)
{
    sync.setSymmetricKey(QByteArray("old-key"));
    flush();
    // The refusal stays on until flush has returned, because the write may be tried as late as
    // that.
    store->failWrites = true;
    sync.setSymmetricKey(QByteArray("new-key"));
    flush();
    store->failWrites = false;
    // Never removed first: the old key is still in the keychain.
    EXPECT_EQ(store->items.value(SyncKeychain::itemName(currentNamespace, SyncKeychain::symmetricKeyName)), "old-key");

    // Setting no value removes the item. No password was ever stored in this test, so removing an
    // absent item has to pass as well.
    sync.setEncryptionPassword(std::nullopt);
    sync.setSymmetricKey(std::nullopt);
    flush();
    EXPECT_TRUE(store->items.isEmpty());
}

TEST_F(SyncKeychainTest, AWriteDuringTheLoadWins)
{
    store->items.insert(SyncKeychain::itemName(currentNamespace, SyncKeychain::keyVersionName), "5");
    // Runs in the middle of the load, while the version is being read, so the 9 is set before the
    // stored 5 arrives. The load must not put the older value over it.
    store->onRead = [this](const QString& item) {
        if (item.endsWith(SyncKeychain::keyVersionName))
            sync.setKeyVersion(9);
    };
    runToCompletion(sync.load());
    EXPECT_EQ(sync.keyVersion(), 9);
    // The write lands in the keychain too; the test ends with its writer.
    flush();
    EXPECT_EQ(store->items.value(SyncKeychain::itemName(currentNamespace, SyncKeychain::keyVersionName)), "9");
}

TEST(SyncKeychainVersionTest, OnlyPlainDecimalNumbersParse)
{
    struct Case {
        QByteArray text;
        qint64 value;
    };
    // One leading sign and plain ASCII digits are accepted, leading zeros included; all else gives
    // 0, even a single space. Both ends of the qint64 range parse, and one past the maximum gives
    // 0 instead of wrapping round.
    const Case cases[] = {
        {"12", 12},
        {"+5", 5},
        {"-3", -3},
        {"007", 7},
        {"abc", 0},
        {"", 0},
        {" 4", 0},
        {"4 ", 0},
        {"+", 0},
        {"-", 0},
        {"1.5", 0},
        {"9223372036854775807", 9223372036854775807LL},
        {"-9223372036854775808", std::numeric_limits<qint64>::min()},
        {"9223372036854775808", 0},
        {"\xd9\xa3", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SyncKeychain::parseKeyVersion(c.text), c.value) << c.text.constData();
}

TEST(InMemorySyncKeychainTest, ClearResetsEverything)
{
    // This variant needs neither load nor flush: a change can be read back at once.
    InMemorySyncKeychain keychain;
    keychain.setSymmetricKey(QByteArray("k"));
    keychain.setEncryptionPassword(QStringLiteral("p"));
    keychain.setKeyVersion(7);
    keychain.clear();
    EXPECT_FALSE(keychain.symmetricKey());
    EXPECT_FALSE(keychain.encryptionPassword());
    EXPECT_EQ(keychain.keyVersion(), 0);
}

} // namespace
