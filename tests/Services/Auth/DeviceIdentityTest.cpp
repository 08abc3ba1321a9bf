/*
 * Checks the text forms of device identifiers: a UUID-shaped hash of a platform identifier,
 * version 7 UUIDs that sort by time, and a hex fingerprint over joined machine facts. Fixed inputs
 * are compared with expected values computed or written out in the tests, while values read from
 * the running machine are checked just for shape and stability. The random source's failing mode
 * is shared state, so the test that turns it on must turn it off again.
 */
#include "Services/Auth/DeviceIdentity.h"
#include "Services/Auth/SecureRandom.h"

#include <QCryptographicHash>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

TEST(DeviceIdentityTest, HardwareIdentifierHashesThePlatformUuidAsRead)
{
    const QString zeros = "00000000-0000-0000-0000-000000000000";
    const QByteArray digest = QCryptographicHash::hash(QByteArray(QByteArray("macos:") + zeros.toUtf8()), QCryptographicHash::Sha256).toHex();
    // The first 32 of the 64 hex digits are cut 8-4-4-4-12; no version or variant digits are
    // forced in.
    const QString expected = QString::fromLatin1(digest.mid(0, 8) + "-" + digest.mid(8, 4) + "-" + digest.mid(12, 4)
                                                 + "-" + digest.mid(16, 4) + "-" + digest.mid(20, 12));
    EXPECT_EQ(DeviceIdentity::hardwareDeviceId(zeros), expected);
    EXPECT_EQ(DeviceIdentity::hardwareDeviceId(zeros), DeviceIdentity::hardwareDeviceId(zeros));
    // Letter case counts: the same UUID in upper and lower case gives two identifiers.
    EXPECT_NE(DeviceIdentity::hardwareDeviceId("ABCDEF00-0000-0000-0000-000000000000"),
              DeviceIdentity::hardwareDeviceId("abcdef00-0000-0000-0000-000000000000"));
    // This machine's identifier, when it has one, is stable and UUID-shaped.
    if (const auto id = DeviceIdentity::hardwareDeviceId()) {
        EXPECT_EQ(id->size(), 36);
        EXPECT_EQ(*id, *DeviceIdentity::hardwareDeviceId());
    }
}

TEST(DeviceIdentityTest, Version7IdentifiersAreTimeOrderedWithVersionAndVariant)
{
    const QRegularExpression shape("^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    const auto first = DeviceIdentity::generateUUIDv7(1);
    ASSERT_TRUE(first);
    // Millisecond 1 as 48 bits is 000000000001 in hex, split after eight digits.
    EXPECT_TRUE(first->startsWith("00000000-0001-")) << first->toStdString();
    EXPECT_TRUE(shape.match(*first).hasMatch());
    const auto earlier = DeviceIdentity::generateUUIDv7(1'700'000'000'000);
    const auto later = DeviceIdentity::generateUUIDv7(1'700'000'000'001);
    // The first 13 characters hold just the time, so the random digits cannot disturb the order.
    EXPECT_LT(earlier->left(13), later->left(13));
    EXPECT_TRUE(shape.match(*DeviceIdentity::generateUUIDv7()).hasMatch());

    SecureRandom::setFailingForTesting(true);
    EXPECT_FALSE(DeviceIdentity::generateUUIDv7().has_value());
    SecureRandom::setFailingForTesting(false);
}

TEST(DeviceIdentityTest, FingerprintCoversEveryFact)
{
    DeviceIdentity::Facts facts { "ThinkPad X1", 1470, 956, 17179869184ull, "de_DE", "Europe/Berlin" };
    EXPECT_EQ(DeviceIdentity::fingerprintInput(facts), "ThinkPad X1|1470x956|17179869184|de_DE|Europe/Berlin");
    const QString fingerprint = DeviceIdentity::deviceFingerprint(facts);
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{64}$").match(fingerprint).hasMatch());
    facts.timeZoneIdentifier = "Europe/Paris";
    EXPECT_NE(DeviceIdentity::deviceFingerprint(facts), fingerprint);
    // A zero screen size is still written out, not left empty.
    EXPECT_TRUE(DeviceIdentity::fingerprintInput({ "m", 0, 0, 1, "C", "UTC" }).contains("|0x0|"));

    const auto current = DeviceIdentity::currentFacts();
    EXPECT_FALSE(current.model.isEmpty());
    EXPECT_GT(current.memoryBytes, 0u);
    EXPECT_TRUE(QRegularExpression("^Linux \\d+\\.\\d+\\.\\d+$").match(DeviceIdentity::osVersion()).hasMatch());
}

} // namespace
