/*
 * Derives keys from a password, wraps a symmetric key with them and seals data with AES-GCM, all
 * on top of OpenSSL. A password and an e-mail address go through PBKDF2 and then HKDF to a
 * StretchedKeyPair; its encryptionKey seals a symmetric key through the same encrypt and decrypt
 * that serve other data. The service holds only its iteration count, so its calls share no state
 * of their own; OpenSSL's error queue is cleared before the work, so that an older error is not
 * reported as the cause. Cryptographic failures leave as CryptoError, while Base64 decoding
 * answers with an empty optional.
 */
#include "Services/Sync/CryptoService.h"

#include "Services/Auth/SecureRandom.h"

#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>
#include <variant>

namespace {

// Sealing and opening both cut their data by these two lengths, so changing either makes
// everything sealed before unreadable.
constexpr int nonceLength = 12;
constexpr int tagLength = 16;

// The last OpenSSL error as text, or the fallback when the queue is empty.
QString opensslError(const char* fallback)
{
    // The code is taken before the queue is emptied; an entry left behind would show up as the
    // cause of a later, unrelated failure.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return QString::fromLatin1(fallback);
    // ERR_error_string_n cuts the text to the size given and terminates it, so a long message
    // loses its end but stays within the buffer.
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return QString::fromLatin1(buffer);
}

// Chooses AES by the key length in bytes: 16 gives AES-128, 32 gives AES-256. Another length gives
// null, which encrypt and decrypt test before they use the cipher.
const EVP_CIPHER* gcmCipherFor(const QByteArray& key)
{
    switch (key.size()) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return nullptr;
    }
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The pointer is borrowed: it holds only while data lives and is not changed.
const unsigned char* bytesOf(const QByteArray& data)
{
    // Never null, also for empty arrays: some primitives refuse a null pointer.
    static const unsigned char empty = 0;
    return data.isEmpty() ? &empty : reinterpret_cast<const unsigned char*>(data.constData());
}

// Unicode "cased" and "case-ignorable" as the Final_Sigma condition uses them.
bool isCased(char32_t c)
{
    const auto category = QChar::category(c);
    return category == QChar::Letter_Lowercase || category == QChar::Letter_Uppercase
        || category == QChar::Letter_Titlecase;
}

bool isCaseIgnorable(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_Enclosing:
    case QChar::Other_Format:
    case QChar::Letter_Modifier:
    case QChar::Symbol_Modifier: return true;
    default: break;
    }
    // Punctuation that can stand inside a word, such as the apostrophe (0x27), the full stop
    // (0x2E) and the colon (0x3A). Their general categories are not among those above, so they are
    // listed one by one.
    switch (c) {
    case 0x0027:
    case 0x002E:
    case 0x003A:
    case 0x00B7:
    case 0x0387:
    case 0x05F4:
    case 0x2018:
    case 0x2019:
    case 0x2024:
    case 0x2027:
    case 0xFE13:
    case 0xFE52:
    case 0xFE55:
    case 0xFF07:
    case 0xFF0E:
    case 0xFF1A: return true;
    default: return false;
    }
}

} // namespace

// ---- CryptoError ----

CryptoError::CryptoError(Kind kind, int status, QString text)
    : m_kind(kind)
    , m_status(status)
    , m_text(std::move(text))
{
    // Built last, from the members set above, and kept: what() is noexcept and hands out a pointer
    // that must stay valid as long as the error does.
    m_what = description().toUtf8();
}

// The status tells the stages apart: OpenSSL's reason code or -1 comes from the PBKDF2 step, -2
// from the HKDF step.
CryptoError CryptoError::pbkdf2Failed(int status)
{
    return CryptoError(Kind::pbkdf2Failed, status, {});
}
CryptoError CryptoError::encryptionFailed(QString text)
{
    return CryptoError(Kind::encryptionFailed, 0, std::move(text));
}
CryptoError CryptoError::decryptionFailed(QString text)
{
    return CryptoError(Kind::decryptionFailed, 0, std::move(text));
}
CryptoError CryptoError::invalidData(QString text)
{
    return CryptoError(Kind::invalidData, 0, std::move(text));
}

QString CryptoError::description() const
{
    switch (m_kind) {
    case Kind::pbkdf2Failed: return QStringLiteral("PBKDF2 key derivation failed (status %1)").arg(m_status);
    case Kind::encryptionFailed: return QStringLiteral("Encryption failed: ") + m_text;
    case Kind::decryptionFailed: return QStringLiteral("Decryption failed: ") + m_text;
    case Kind::invalidData: return QStringLiteral("Invalid data: ") + m_text;
    }
    return {};
}

QString CryptoError::diagnostic() const
{
    switch (m_kind) {
    case Kind::pbkdf2Failed: return QStringLiteral("CryptoError.pbkdf2Failed(status: %1)").arg(m_status);
    case Kind::encryptionFailed: return QStringLiteral("CryptoError.encryptionFailed(\"%1\")").arg(m_text);
    case Kind::decryptionFailed: return QStringLiteral("CryptoError.decryptionFailed(\"%1\")").arg(m_text);
    case Kind::invalidData: return QStringLiteral("CryptoError.invalidData(\"%1\")").arg(m_text);
    }
    return {};
}

// ---- CryptoService ----

QByteArray CryptoService::hkdfInfo()
{
    // The label goes into the HKDF step, so changing one byte of it gives other stretched keys,
    // and symmetric keys wrapped before no longer open.
    static const QByteArray label = QByteArrayLiteral("com.murmelo.sync.stretch.v1");
    return label;
}

CryptoService::CryptoService(int iterations)
    : m_iterations(iterations)
{
}

QString CryptoService::lowercased(const QString& text)
{
    // QString::toLower applies the full mappings (U+0130 gives "i̇") but not
    // the context rule of the final sigma: a capital sigma that follows a
    // cased letter and is not followed by one becomes U+03C2.
    const QList<uint> input = text.toUcs4();
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < input.size(); ++i) {
        const char32_t c = input[i];
        if (c == 0x03A3) {
            // Both scans step over case-ignorable characters and stop at the first other one;
            // running off either end counts as not cased. In "ΑΣ.GR" the dot is skipped and G is
            // cased, so the sigma becomes σ (0x03C3); in "ΑΣ@GR" the @ ends the scan uncased and
            // gives ς (0x03C2). A lone "Σ" has nothing before it and gives σ.
            bool casedBefore = false;
            for (qsizetype j = i - 1; j >= 0; --j) {
                if (isCaseIgnorable(input[j]))
                    continue;
                casedBefore = isCased(input[j]);
                break;
            }
            bool casedAfter = false;
            for (qsizetype j = i + 1; j < input.size(); ++j) {
                if (isCaseIgnorable(input[j]))
                    continue;
                casedAfter = isCased(input[j]);
                break;
            }
            out += QChar(casedBefore && !casedAfter ? 0x03C2 : 0x03C3);
            continue;
        }
        // Each code point is lowered by itself and may yield more than one character, so the
        // result can be longer than the input.
        const char32_t one[1] = {c};
        out += QString::fromUcs4(one, 1).toLower();
    }
    return out;
}

QString CryptoService::normalizedEmail(const QString& email)
{
    const QList<uint> chars = lowercased(email).toUcs4();
    auto isTrimmed = [](char32_t c) { return c == 0x0009 || QChar::category(c) == QChar::Separator_Space; };
    qsizetype begin = 0;
    qsizetype end = chars.size();
    while (begin < end && isTrimmed(chars[begin]))
        ++begin;
    while (end > begin && isTrimmed(chars[end - 1]))
        --end;
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(chars.constData()) + begin, end - begin);
}

StretchedKeyPair CryptoService::deriveStretchedMasterKey(const QString& password, const QString& email) const
{
    const QByteArray salt = normalizedEmail(email).toUtf8();
    const QByteArray secret = password.toUtf8();
    QByteArray master(32, '\0');
    ERR_clear_error();
    if (PKCS5_PBKDF2_HMAC(secret.constData(), int(secret.size()), bytesOf(salt), int(salt.size()), m_iterations,
            EVP_sha256(), int(master.size()), reinterpret_cast<unsigned char*>(master.data()))
        != 1) {
        const unsigned long code = ERR_get_error();
        ERR_clear_error();
        throw CryptoError::pbkdf2Failed(code ? int(ERR_GET_REASON(code)) : -1);
    }

    QByteArray output(64, '\0');
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), &EVP_KDF_free);
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> context(
        kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr, &EVP_KDF_CTX_free);
    QByteArray info = hkdfInfo();
    char digest[] = "SHA256";
    // No salt parameter is passed, so HKDF falls back to its default of zero bytes; the e-mail
    // address has already entered as the PBKDF2 salt. The parameters point into digest, master and
    // info without copying them, so all three must outlive the derive call.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, master.data(), size_t(master.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), size_t(info.size())),
        OSSL_PARAM_construct_end(),
    };
    // A failed fetch leaves kdf null and therefore context null, so that case also ends here as
    // not derived.
    const bool derived = context
        && EVP_KDF_derive(context.get(), reinterpret_cast<unsigned char*>(output.data()), size_t(output.size()), params)
            == 1;
    // Wiped before the result is tested, so that the master key is cleared on the failing path
    // too.
    master.fill('\0');
    if (!derived) {
        ERR_clear_error();
        throw CryptoError::pbkdf2Failed(-2);
    }
    // left() and mid() copy their halves, so wiping output afterwards leaves the pair intact:
    // bytes 0 to 31 are encryptionKey, 32 to 63 macKey.
    StretchedKeyPair pair {output.left(32), output.mid(32, 32)};
    output.fill('\0');
    return pair;
}

QByteArray CryptoService::generateSymmetricKey() const
{
    const auto key = SecureRandom::bytes(32);
    if (!key)
        throw CryptoError::encryptionFailed(QStringLiteral("the secure random generator failed"));
    return *key;
}

EncryptedItem CryptoService::encrypt(const QByteArray& plaintext, const QByteArray& key) const
{
    const EVP_CIPHER* cipher = gcmCipherFor(key);
    if (!cipher)
        throw CryptoError::encryptionFailed(QStringLiteral("invalid key size %1").arg(key.size()));
    // Drawn anew for each call: in GCM, using a nonce twice under one key reveals how the
    // plaintexts relate and lets tags be forged.
    const auto nonce = SecureRandom::bytes(nonceLength);
    if (!nonce)
        throw CryptoError::encryptionFailed(QStringLiteral("the secure random generator failed"));

    ERR_clear_error();
    CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    // GCM adds no padding, so 5 bytes of plaintext give 21 bytes of output, and an empty plaintext
    // gives the 16 tag bytes alone.
    QByteArray out(plaintext.size() + tagLength, '\0');
    auto* outBytes = reinterpret_cast<unsigned char*>(out.data());
    int written = 0;
    int finalWritten = 0;
    // The order matters: the cipher first, then the nonce length, then key and nonce, which is
    // read at that length. The tag exists only after the final step. The chain stops at its first
    // failure.
    const bool ok = context && EVP_EncryptInit_ex(context.get(), cipher, nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, nonceLength, nullptr) == 1
        && EVP_EncryptInit_ex(context.get(), nullptr, nullptr, bytesOf(key), bytesOf(*nonce)) == 1
        && EVP_EncryptUpdate(context.get(), outBytes, &written, bytesOf(plaintext), int(plaintext.size())) == 1
        && EVP_EncryptFinal_ex(context.get(), outBytes + written, &finalWritten) == 1
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, tagLength, outBytes + written + finalWritten) == 1;
    if (!ok)
        throw CryptoError::encryptionFailed(opensslError("AES-GCM sealing failed"));
    out.truncate(written + finalWritten + tagLength);
    return EncryptedItem {out, *nonce};
}

QByteArray CryptoService::decrypt(const QByteArray& ciphertext, const QByteArray& iv, const QByteArray& key) const
{
    // The combined form iv ‖ ciphertext ‖ tag, read as a sealed box: the nonce
    // is its first 12 bytes and the tag its last 16, whatever length iv had.
    const QByteArray combined = iv + ciphertext;
    // Nonce and tag alone make 28 bytes, the sealed form of an empty plaintext. A 12-byte iv with
    // 21 bytes of ciphertext makes 33, which leaves a body of 5 bytes.
    if (combined.size() < nonceLength + tagLength)
        throw CryptoError::decryptionFailed(QStringLiteral("sealed data too short"));
    const EVP_CIPHER* cipher = gcmCipherFor(key);
    if (!cipher)
        throw CryptoError::decryptionFailed(QStringLiteral("invalid key size %1").arg(key.size()));
    const QByteArray nonce = combined.left(nonceLength);
    QByteArray tag = combined.right(tagLength);
    const QByteArray body = combined.mid(nonceLength, combined.size() - nonceLength - tagLength);

    ERR_clear_error();
    CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    QByteArray out(body.size() + 16, '\0');
    auto* outBytes = reinterpret_cast<unsigned char*>(out.data());
    int written = 0;
    int finalWritten = 0;
    // The expected tag has to be set before the final step, which compares it. Until then out
    // holds plaintext that nothing has verified.
    const bool ready = context && EVP_DecryptInit_ex(context.get(), cipher, nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, nonceLength, nullptr) == 1
        && EVP_DecryptInit_ex(context.get(), nullptr, nullptr, bytesOf(key), bytesOf(nonce)) == 1
        && EVP_DecryptUpdate(context.get(), outBytes, &written, bytesOf(body), int(body.size())) == 1
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, tagLength, tag.data()) == 1;
    if (!ready)
        throw CryptoError::decryptionFailed(opensslError("AES-GCM opening failed"));
    // A wrong key and an altered nonce, body or tag all surface here. The exception leaves before
    // the return, so unverified plaintext does not reach the caller.
    if (EVP_DecryptFinal_ex(context.get(), outBytes + written, &finalWritten) != 1) {
        ERR_clear_error();
        throw CryptoError::decryptionFailed(QStringLiteral("authentication tag mismatch"));
    }
    out.truncate(written + finalWritten);
    return out;
}

// The nonce goes in front, where decryptSymmetricKey cuts it off again; a 32-byte key becomes 12 +
// 32 + 16 = 60 bytes.
QByteArray CryptoService::encryptSymmetricKey(const QByteArray& symmetricKey, const StretchedKeyPair& keys) const
{
    const EncryptedItem sealed = encrypt(symmetricKey, keys.encryptionKey);
    return sealed.iv + sealed.ciphertext;
}

QByteArray CryptoService::decryptSymmetricKey(const QByteArray& protectedKey, const StretchedKeyPair& keys) const
{
    // Only asks for something after the nonce. A key of 13 to 27 bytes passes here and is refused
    // by decrypt, so it fails with decryptionFailed and not invalidData.
    if (protectedKey.size() <= nonceLength)
        throw CryptoError::invalidData(QStringLiteral("Protected key too short"));
    return decrypt(protectedKey.mid(nonceLength), protectedKey.left(nonceLength), keys.encryptionKey);
}

QString CryptoService::encodeBase64(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

std::optional<QByteArray> CryptoService::decodeBase64(const QString& text)
{
    // Qt's strict mode still accepts missing padding: the length check adds it.
    if (text.size() % 4 != 0)
        return std::nullopt;
    // The length test lets the empty text through and refuses "QUI", while "QUI=" gives "AB".
    // Characters beyond ASCII are refused before toLatin1(), whose result is undefined outside
    // Latin-1.
    for (const QChar c : text) {
        if (c.unicode() > 0x7F)
            return std::nullopt;
    }
    const auto result = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    return result.decoded;
}

QCoro::Task<StretchedKeyPair> deriveStretchedMasterKeyOffMainThread(
    std::shared_ptr<const CryptoServiceProtocol> crypto, QString password, QString email)
{
    using Outcome = std::variant<StretchedKeyPair, CryptoError>;
    // The lambda holds its own copies and a share of crypto, so the worker needs nothing from the
    // caller's frame. A CryptoError comes back as a value and is thrown again after the await, in
    // the awaiting coroutine.
    auto work = QtConcurrent::run([crypto, password, email]() -> Outcome {
        try {
            return crypto->deriveStretchedMasterKey(password, email);
        } catch (const CryptoError& error) {
            return error;
        }
    });
    Outcome outcome = co_await work;
    if (auto* error = std::get_if<CryptoError>(&outcome))
        throw *error;
    co_return std::get<StretchedKeyPair>(std::move(outcome));
}
