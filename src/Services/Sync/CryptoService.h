#pragma once

#include <QByteArray>
#include <QString>

#include <QCoro/QCoroTask>

#include <exception>
#include <memory>
#include <optional>

// The error of every failing cryptographic operation of the sync. Its
// description() is the user-facing text.
class CryptoError : public std::exception {
public:
    enum class Kind { pbkdf2Failed, encryptionFailed, decryptionFailed, invalidData };

    static CryptoError pbkdf2Failed(int status);
    static CryptoError encryptionFailed(QString text);
    static CryptoError decryptionFailed(QString text);
    static CryptoError invalidData(QString text);

    Kind kind() const { return m_kind; }
    int status() const { return m_status; }
    const QString& text() const { return m_text; }
    QString description() const;
    // Kind and payload, for log lines.
    QString diagnostic() const;
    const char* what() const noexcept override { return m_what.constData(); }

private:
    CryptoError(Kind kind, int status, QString text);
    Kind m_kind;
    int m_status = 0;
    QString m_text;
    QByteArray m_what;
};

// The key pair stretched from the sync password: the first 32 bytes wrap the
// account's symmetric key; the MAC key is carried along and used by nothing.
struct StretchedKeyPair {
    QByteArray encryptionKey;
    QByteArray macKey;
};

// One encrypted item: the AES-GCM ciphertext followed by its 16-byte tag, and
// the 12-byte nonce it was sealed with.
struct EncryptedItem {
    QByteArray ciphertext;
    QByteArray iv;
};

// The cryptography of the history sync. Stateless: every operation may run on
// any thread, concurrently with any other.
class CryptoServiceProtocol {
public:
    virtual ~CryptoServiceProtocol() = default;

    // PBKDF2-HMAC-SHA256 over the password, salted with the normalised e-mail
    // address, then HKDF-SHA256 into two 32-byte keys. Throws pbkdf2Failed.
    virtual StretchedKeyPair deriveStretchedMasterKey(const QString& password, const QString& email) const = 0;
    // 32 bytes from the secure random generator. Throws encryptionFailed when
    // the generator refuses (nothing is made from bytes it did not deliver).
    virtual QByteArray generateSymmetricKey() const = 0;
    // nonce ‖ ciphertext ‖ tag of the symmetric key under the pair's encryption key.
    virtual QByteArray encryptSymmetricKey(const QByteArray& symmetricKey, const StretchedKeyPair& keys) const = 0;
    virtual QByteArray decryptSymmetricKey(const QByteArray& protectedKey, const StretchedKeyPair& keys) const = 0;
    virtual EncryptedItem encrypt(const QByteArray& plaintext, const QByteArray& key) const = 0;
    virtual QByteArray decrypt(const QByteArray& ciphertext, const QByteArray& iv, const QByteArray& key) const = 0;
};

class CryptoService : public CryptoServiceProtocol {
public:
    static constexpr int defaultIterations = 600'000;
    // The HKDF info label; every device must use these bytes.
    static QByteArray hkdfInfo();

    // The iteration count is for tests that cannot afford the real one.
    explicit CryptoService(int iterations = defaultIterations);

    StretchedKeyPair deriveStretchedMasterKey(const QString& password, const QString& email) const override;
    QByteArray generateSymmetricKey() const override;
    QByteArray encryptSymmetricKey(const QByteArray& symmetricKey, const StretchedKeyPair& keys) const override;
    QByteArray decryptSymmetricKey(const QByteArray& protectedKey, const StretchedKeyPair& keys) const override;
    EncryptedItem encrypt(const QByteArray& plaintext, const QByteArray& key) const override;
    QByteArray decrypt(const QByteArray& ciphertext, const QByteArray& iv, const QByteArray& key) const override;

    // The salt text: lower-cased by the Unicode default full case mapping
    // (final sigma included), then trimmed of space separators and tabs.
    static QString normalizedEmail(const QString& email);
    // The Unicode default full lower-case mapping, locale-independent.
    static QString lowercased(const QString& text);

    // Standard Base64 with padding. decodeBase64 accepts only the padded
    // standard alphabet with nothing else in it; the empty text is no bytes.
    static QString encodeBase64(const QByteArray& bytes);
    static std::optional<QByteArray> decodeBase64(const QString& text);

private:
    int m_iterations;
};

// Runs the stretching on a worker thread, so that the main thread keeps
// serving events through its 600,000 iterations; resumes on the caller's
// thread with the pair or the CryptoError.
QCoro::Task<StretchedKeyPair> deriveStretchedMasterKeyOffMainThread(
    std::shared_ptr<const CryptoServiceProtocol> crypto, QString password, QString email);
