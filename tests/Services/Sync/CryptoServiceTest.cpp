/*
 * Checks key stretching, key wrapping, item encryption and base64 decoding against fixed answers,
 * by round trip and with damaged input. A password and an email give a pair of keys, the pair
 * wraps a symmetric key, and that key seals the items; the tests follow this chain or break one
 * link of it. Failures are thrown as CryptoError, which errorOf turns into a value whose kind and
 * text can be compared. Only the test of the known wrapped key uses the default iteration count;
 * the other instances are made with kFastIterations.
 */
#include "CryptoVectors.h"

#include "Services/Auth/SecureRandom.h"
#include "Services/Sync/CryptoService.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace {

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text));
}

// Gives back the CryptoError the call threw, or nothing when it returned normally. Another type of
// exception is not caught here and so fails the test.
std::optional<CryptoError> errorOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const CryptoError& error) {
        return error;
    }
    return std::nullopt;
}

TEST(CryptoServiceTest, StretchedPairsMatchTheKnownAnswers)
{
    const CryptoService crypto(kFastIterations);
    for (const EmailVector& vector : kEmailVectors) {
        const QString email = QString::fromUtf8(vector.emailUtf8);
        SCOPED_TRACE(vector.emailUtf8);
        // The normalized address is checked on its own first, so that a mismatch shows whether
        // normalizing or stretching went wrong. Hex of the UTF-8 bytes also tells apart letters
        // that look the same on screen.
        EXPECT_EQ(CryptoService::normalizedEmail(email).toUtf8().toHex(), QByteArray(vector.saltHex));
        const StretchedKeyPair pair = crypto.deriveStretchedMasterKey(QStringLiteral("correct horse"), email);
        EXPECT_EQ(pair.encryptionKey, hex(vector.encryptionKeyHex));
        EXPECT_EQ(pair.macKey, hex(vector.macKeyHex));
    }
    // The password is used exactly as typed: a trailing space is part of it.
    EXPECT_EQ(crypto.deriveStretchedMasterKey(QStringLiteral("correct horse "), QStringLiteral("a@b.co")).encryptionKey,
        hex(kTrailingSpaceEncryptionKeyHex));
}

TEST(CryptoServiceTest, RealStretchingUnwrapsTheKnownKeyAndItem)
{
    // Without an argument the default iteration count applies. Changing that default changes the
    // derived pair, so keys wrapped before would no longer open; the fixed answers below catch
    // that.
    const CryptoService crypto;
    const StretchedKeyPair pair
        = crypto.deriveStretchedMasterKey(QString::fromUtf8(kRealPassword), QString::fromUtf8(kRealEmail));
    EXPECT_EQ(pair.encryptionKey, hex(kRealEncryptionKeyHex));
    EXPECT_EQ(pair.macKey, hex(kRealMacKeyHex));

    const auto wrapped = CryptoService::decodeBase64(QString::fromLatin1(kWrappedKeyBase64));
    ASSERT_TRUE(wrapped);
    // The 32-byte key grows by a 12-byte iv and a 16-byte tag: 32 + 12 + 16 = 60.
    ASSERT_EQ(wrapped->size(), 60);
    const QByteArray key = crypto.decryptSymmetricKey(*wrapped, pair);
    EXPECT_EQ(key, hex(kSymmetricKeyHex));

    // The key just unwrapped opens the item, not the constant, so the whole way from password to
    // plaintext is covered.
    const QByteArray plain = crypto.decrypt(*CryptoService::decodeBase64(QString::fromLatin1(kItemCiphertextBase64)),
        *CryptoService::decodeBase64(QString::fromLatin1(kItemIvBase64)), key);
    EXPECT_EQ(plain, QByteArray(kItemPlaintext));
}

TEST(CryptoServiceTest, WrappingIsFreshEachTimeAndOnlyTheRightPasswordUnwraps)
{
    const CryptoService crypto(kFastIterations);
    const StretchedKeyPair pair = crypto.deriveStretchedMasterKey(QStringLiteral("pw"), QStringLiteral("a@b.co"));
    const QByteArray key = crypto.generateSymmetricKey();
    ASSERT_EQ(key.size(), 32);
    const QByteArray first = crypto.encryptSymmetricKey(key, pair);
    // The same key under the same pair must not give the same bytes twice, because each wrapping
    // draws fresh random bytes.
    const QByteArray second = crypto.encryptSymmetricKey(key, pair);
    EXPECT_EQ(first.size(), 60);
    // Base64 writes 4 characters for 3 bytes, so 60 bytes become 60 / 3 * 4 = 80 characters
    // without padding.
    EXPECT_EQ(CryptoService::encodeBase64(first).size(), 80);
    EXPECT_NE(first, second);
    EXPECT_EQ(crypto.decryptSymmetricKey(first, pair), key);
    EXPECT_EQ(crypto.decryptSymmetricKey(second, pair), key);

    const StretchedKeyPair other = crypto.deriveStretchedMasterKey(QStringLiteral("pw2"), QStringLiteral("a@b.co"));
    // A wrong password is not recognized as such: it yields another pair, and the unwrapping then
    // fails like any damaged data.
    const auto wrong = errorOf([&] { crypto.decryptSymmetricKey(first, other); });
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->kind(), CryptoError::Kind::decryptionFailed);
    EXPECT_TRUE(wrong->description().startsWith(QStringLiteral("Decryption failed: ")));

    // The two sides of the length limit: 12 bytes are refused up front with a message of their
    // own, while 13 get past that check and fail in the decryption.
    const auto twelve = errorOf([&] { crypto.decryptSymmetricKey(first.left(12), pair); });
    ASSERT_TRUE(twelve);
    EXPECT_EQ(twelve->description(), QStringLiteral("Invalid data: Protected key too short"));
    const auto thirteen = errorOf([&] { crypto.decryptSymmetricKey(first.left(13), pair); });
    ASSERT_TRUE(thirteen);
    EXPECT_EQ(thirteen->kind(), CryptoError::Kind::decryptionFailed);
}

TEST(CryptoServiceTest, ItemsRoundTripAndEveryTamperedByteFails)
{
    const CryptoService crypto(kFastIterations);
    const QByteArray key = crypto.generateSymmetricKey();
    const EncryptedItem empty = crypto.encrypt({}, key);
    // With nothing to encrypt, only the 16-byte tag is left.
    EXPECT_EQ(empty.ciphertext.size(), 16);
    EXPECT_EQ(empty.iv.size(), 12);
    EXPECT_TRUE(crypto.decrypt(empty.ciphertext, empty.iv, key).isEmpty());

    const QByteArray plain("{\"text\":\"hello\"}");
    const EncryptedItem sealed = crypto.encrypt(plain, key);
    EXPECT_EQ(crypto.decrypt(sealed.ciphertext, sealed.iv, key), plain);
    // One index runs over both arrays. The 16 bytes of plaintext and the tag make 32 bytes of
    // ciphertext, so 0 to 31 damage the ciphertext and 32 to 43 the iv; 35, for example, is byte 3
    // of the iv.
    for (int i = 0; i < sealed.ciphertext.size() + sealed.iv.size(); ++i) {
        // A new copy each round, so that exactly one bit differs from the sealed item.
        EncryptedItem damaged = sealed;
        QByteArray& target = i < sealed.ciphertext.size() ? damaged.ciphertext : damaged.iv;
        const int at = i < sealed.ciphertext.size() ? i : i - int(sealed.ciphertext.size());
        target[at] = char(target[at] ^ 0x01);
        const auto error = errorOf([&] { crypto.decrypt(damaged.ciphertext, damaged.iv, key); });
        ASSERT_TRUE(error) << "byte " << i;
        EXPECT_EQ(error->kind(), CryptoError::Kind::decryptionFailed);
    }
    // An iv of another length shifts the split and fails the tag check.
    EXPECT_TRUE(errorOf([&] { crypto.decrypt(sealed.ciphertext, sealed.iv + "x", key); }));
}

TEST(CryptoServiceTest, KeyLengthPicksTheCipherAndOtherLengthsFail)
{
    const CryptoService crypto(kFastIterations);
    // The three key lengths of AES, in bytes; the 20 used below is none of them.
    for (const int length : {16, 24, 32}) {
        const QByteArray key(length, '\x07');
        const EncryptedItem sealed = crypto.encrypt("data", key);
        EXPECT_EQ(crypto.decrypt(sealed.ciphertext, sealed.iv, key), "data") << length;
    }
    const auto refused = errorOf([&] { crypto.encrypt("data", QByteArray(20, '\x07')); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind(), CryptoError::Kind::encryptionFailed);
}

TEST(CryptoServiceTest, AFailingRandomGeneratorIsAnErrorNotAnAbort)
{
    const CryptoService crypto(kFastIterations);
    // This switch is shared by the whole process. Both errors are collected first and it is turned
    // back before the first ASSERT, which could otherwise leave the test early with the generator
    // still failing for the tests that follow.
    SecureRandom::setFailingForTesting(true);
    const auto generating = errorOf([&] { crypto.generateSymmetricKey(); });
    const auto sealing = errorOf([&] { crypto.encrypt("data", QByteArray(32, '\x01')); });
    SecureRandom::setFailingForTesting(false);
    ASSERT_TRUE(generating);
    EXPECT_EQ(generating->kind(), CryptoError::Kind::encryptionFailed);
    ASSERT_TRUE(sealing);
    EXPECT_EQ(sealing->kind(), CryptoError::Kind::encryptionFailed);
}

TEST(CryptoServiceTest, Base64IsStrict)
{
    struct Case {
        const char* text;
        bool valid;
    };
    // Refused are missing or short padding, spaces and line ends, the URL-safe letters "-" and
    // "_", and anything after the padding. An empty text is valid.
    const Case cases[] = {
        {"", true},
        {"AAAA", true},
        {"AA==", true},
        {"AA", false},
        {"AA=", false},
        {"AA AA", false},
        {"AAAA\n", false},
        {"A-_A", false},
        {"AA==AA==", false},
        {"QUJD", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CryptoService::decodeBase64(QString::fromLatin1(c.text)).has_value(), c.valid) << c.text;
}

} // namespace
