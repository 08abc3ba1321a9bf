// Runs against a real Secret Service (gnome-keyring on a private session bus,
// started by tests/support/with-secret-service.sh).
#include "Services/Auth/AuthTestSupport.h"

#include "Platform/Keychain/SecretServiceKeychain.h"
#include "Services/Sync/SyncKeychain.h"

#include <gtest/gtest.h>

namespace {

TEST(SyncKeychainSecretServiceTest, ItemsAreNamedPerNamespaceAndReadBack)
{
    auto store = std::make_shared<SecretServiceKeychain>();
    const QString space = QStringLiteral("127-0-0-1-8443|user-7");
    SyncKeychain sync(store, [space] { return space; });
    // Bytes of 0xAB are not valid UTF-8, so getting them back unchanged shows that the key is
    // stored as raw bytes and not as text.
    sync.setSymmetricKey(QByteArray(32, '\xAB'));
    sync.setKeyVersion(-12);
    runToCompletion(sync.flush());

    const KeychainResult key
        = runToCompletion(store->read(QStringLiteral("com.murmelo.sync.127-0-0-1-8443|user-7.symmetricKey")));
    ASSERT_TRUE(key.ok()) << key.code;
    EXPECT_EQ(key.data, QByteArray(32, '\xAB'));
    EXPECT_EQ(runToCompletion(store->read(QStringLiteral("com.murmelo.sync.127-0-0-1-8443|user-7.keyVersion"))).data,
        QByteArray("-12"));

    // A version written by another build as "+0042" reads as 42 after a load.
    ASSERT_TRUE(
        runToCompletion(store->write(SyncKeychain::itemName(space, SyncKeychain::keyVersionName), "+0042")).ok());
    // A second connection object and a new instance, so the values read below must come from the
    // service and not from memory the first pair still holds.
    SyncKeychain next(std::make_shared<SecretServiceKeychain>(), [space] { return space; });
    runToCompletion(next.load());
    EXPECT_EQ(next.keyVersion(), 42);
    EXPECT_EQ(next.symmetricKey(), QByteArray(32, '\xAB'));
    EXPECT_FALSE(next.encryptionPassword());

    next.clear();
    runToCompletion(next.flush());
    // Read directly from the store, past the cleared instance: a removed item has a status of its
    // own and is not reported as an item with empty data.
    EXPECT_EQ(runToCompletion(store->read(SyncKeychain::itemName(space, SyncKeychain::symmetricKeyName))).status,
        KeychainResult::Status::notFound);
}

} // namespace
