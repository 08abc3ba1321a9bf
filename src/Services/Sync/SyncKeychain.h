#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class Keychain;

// What this device keeps to sync without asking for the sync password again:
// the account's symmetric key, the sync password and the key version the
// service gave with the key. Every value belongs to one server environment and
// one account (the namespace). Main thread only.
class SyncKeychainProtocol {
public:
    virtual ~SyncKeychainProtocol() = default;

    virtual std::optional<QByteArray> symmetricKey() const = 0;
    virtual void setSymmetricKey(const std::optional<QByteArray>& key) = 0;
    virtual std::optional<QString> encryptionPassword() const = 0;
    virtual void setEncryptionPassword(const std::optional<QString>& password) = 0;
    // 0 when nothing (or no number) is stored.
    virtual qint64 keyVersion() const = 0;
    virtual void setKeyVersion(qint64 version) = 0;
    // Removes the three values of the current namespace.
    virtual void clear() = 0;

    // Removes the three values of the named namespace (an account whose
    // session is ending, named while the stored user may already be gone).
    virtual void clear(const QString& namespaceText) = 0;
    // Makes the current namespace's stored values readable; reads before the
    // load ends see what was written in this process so far. Never fails.
    virtual QCoro::Task<void> load() { co_return; }
};

// The values as items of the user's keychain, named
// "com.murmelo.sync." + namespace + "." + value name. The asynchronous
// keychain is read into a per-namespace cache at load(); reads are served
// from the cache; writes change the cache at once and reach the keychain in
// order, one at a time. A write replaces the stored value only once the new
// one is stored: a refused write leaves the old value (and a log line).
class SyncKeychain : public SyncKeychainProtocol {
public:
    static inline const QString symmetricKeyName = QStringLiteral("symmetricKey");
    static inline const QString encryptionPasswordName = QStringLiteral("encryptionPassword");
    static inline const QString keyVersionName = QStringLiteral("keyVersion");

    // namespaceProvider names the current namespace at every use.
    SyncKeychain(std::shared_ptr<Keychain> keychain, std::function<QString()> namespaceProvider);
    ~SyncKeychain() override;

    std::optional<QByteArray> symmetricKey() const override;
    void setSymmetricKey(const std::optional<QByteArray>& key) override;
    std::optional<QString> encryptionPassword() const override;
    void setEncryptionPassword(const std::optional<QString>& password) override;
    qint64 keyVersion() const override;
    void setKeyVersion(qint64 version) override;
    void clear() override;
    void clear(const QString& namespaceText) override;
    QCoro::Task<void> load() override;

    // Completes once every write made so far has reached the keychain.
    QCoro::Task<void> flush();

    static QString itemName(const QString& namespaceText, const QString& valueName);
    // The stored text of a key version: an optional sign and ASCII digits
    // within 64 bits; anything else reads as 0.
    static qint64 parseKeyVersion(const QByteArray& bytes);

    struct State;

private:
    std::optional<QByteArray> get(const QString& valueName) const;
    void set(const QString& namespaceText, const QString& valueName, const std::optional<QByteArray>& data);

    std::shared_ptr<State> d;
    std::function<QString()> m_namespace;
};

// The three values in memory only.
class InMemorySyncKeychain : public SyncKeychainProtocol {
public:
    std::optional<QByteArray> symmetricKey() const override { return m_symmetricKey; }
    void setSymmetricKey(const std::optional<QByteArray>& key) override { m_symmetricKey = key; }
    std::optional<QString> encryptionPassword() const override { return m_password; }
    void setEncryptionPassword(const std::optional<QString>& password) override { m_password = password; }
    qint64 keyVersion() const override { return m_keyVersion; }
    void setKeyVersion(qint64 version) override { m_keyVersion = version; }
    void clear() override
    {
        m_symmetricKey.reset();
        m_password.reset();
        m_keyVersion = 0;
    }
    void clear(const QString&) override { clear(); }

private:
    std::optional<QByteArray> m_symmetricKey;
    std::optional<QString> m_password;
    qint64 m_keyVersion = 1;
};
