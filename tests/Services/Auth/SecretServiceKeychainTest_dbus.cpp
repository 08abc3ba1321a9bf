// Runs against a real Secret Service (gnome-keyring on a private session bus,
// started by tests/support/with-secret-service.sh).
#include "AuthTestSupport.h"

#include "Core/UserDefaults.h"
#include "Platform/Keychain/SecretServiceKeychain.h"
#include "Services/Auth/KeychainTokenStorage.h"

#include <gtest/gtest.h>

namespace {

// Each operation runs to its end before the next starts, so a read sees the result of the write or
// removal before it.
TEST(SecretServiceKeychainTest, StoresReplacesAndRemovesItems)
{
    SecretServiceKeychain keychain(QStringLiteral("MurmeloTest"));
    const QString item = QStringLiteral("com.murmelo.test.item");
    EXPECT_EQ(runToCompletion(keychain.read(item)).status, KeychainResult::Status::notFound);

    // The length is given because the value starts with a zero byte, where a C string would end;
    // 0xff also makes it invalid UTF-8.
    const QByteArray binary("\x00\x01\xffvalue", 8);
    ASSERT_TRUE(runToCompletion(keychain.write(item, binary)).ok());
    ASSERT_TRUE(runToCompletion(keychain.write(item, "second")).ok());
    const KeychainResult read = runToCompletion(keychain.read(item));
    ASSERT_TRUE(read.ok()) << read.code;
    EXPECT_EQ(read.data, "second");

    // Goes back to binary over text, so a replacement must also carry bytes unchanged.
    ASSERT_TRUE(runToCompletion(keychain.write(item, binary)).ok());
    EXPECT_EQ(runToCompletion(keychain.read(item)).data, binary);

    EXPECT_TRUE(runToCompletion(keychain.remove(item)).ok());
    EXPECT_EQ(runToCompletion(keychain.read(item)).status, KeychainResult::Status::notFound);
    // Another service name does not see the items of this one.
    ASSERT_TRUE(runToCompletion(keychain.write(item, "mine")).ok());
    // The temporary keychain lives until the end of the full expression, so it outlasts the read.
    EXPECT_EQ(runToCompletion(SecretServiceKeychain(QStringLiteral("Other")).read(item)).status,
              KeychainResult::Status::notFound);
}

// Swapping in a new shared keychain stands for the restart: storage stays the same object, yet its
// values must come from the service again.
TEST(SecretServiceKeychainTest, TokenStorageSurvivesARestart)
{
    UserDefaults defaults { QString() };
    UserDefaults::setStandard(&defaults);
    KeychainTokenStorage::setSharedKeychain(std::make_shared<SecretServiceKeychain>());
    runToCompletion(KeychainTokenStorage::loadShared());

    KeychainTokenStorage storage;
    // The extra 500 ms show whether the stored expiry keeps fractions of a second.
    const QDateTime expiry = QDateTime::fromMSecsSinceEpoch(1'800'000'000'500, Qt::UTC);
    storage.setAccessToken(QStringLiteral("access-ü"));
    storage.setRefreshToken(QStringLiteral("refresh"));
    storage.setAccessTokenExpiresAt(expiry);
    storage.setUserData(QByteArray(R"({"user_id":"u1","is_anonymous":true})"));
    storage.setDeviceId(QStringLiteral("0190a0b1-0000-7000-8000-000000000001"));
    // Setters queue their writes, so these must be finished before the keychain is swapped.
    runToCompletion(KeychainTokenStorage::flushPendingWrites());

    // A new cache, as in the next launch, reads the items back.
    KeychainTokenStorage::setSharedKeychain(std::make_shared<SecretServiceKeychain>());
    // The swap emptied the shared cache, and nothing is read until loadShared runs.
    EXPECT_FALSE(storage.accessToken());
    runToCompletion(KeychainTokenStorage::loadShared());
    EXPECT_EQ(storage.accessToken(), QStringLiteral("access-ü"));
    EXPECT_EQ(storage.refreshToken(), QStringLiteral("refresh"));
    EXPECT_EQ(storage.accessTokenExpiresAt(), expiry);
    EXPECT_EQ(storage.userData(), QByteArray(R"({"user_id":"u1","is_anonymous":true})"));
    EXPECT_EQ(storage.deviceId(), QStringLiteral("0190a0b1-0000-7000-8000-000000000001"));

    storage.clear();
    runToCompletion(KeychainTokenStorage::flushPendingWrites());
    KeychainTokenStorage::setSharedKeychain(std::make_shared<SecretServiceKeychain>());
    runToCompletion(KeychainTokenStorage::loadShared());
    EXPECT_FALSE(storage.accessToken() || storage.refreshToken() || storage.userData());
    // clear drops the sign-in data but leaves the device identifier.
    EXPECT_EQ(storage.deviceId(), QStringLiteral("0190a0b1-0000-7000-8000-000000000001"));

    KeychainTokenStorage::setSharedKeychain(nullptr);
    // defaults is a local variable, so the shared pointer to it must not outlive this test.
    UserDefaults::setStandard(nullptr);
}

} // namespace
