#pragma once

#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

#include "Core/NotificationCenter.h"
#include "Services/Commands/CommandPreset.h"
#include "Services/Commands/CommandsServiceError.h"
#include "Services/Network/HttpTransport.h"

class TokenStorageProtocol;

// The in-memory copy of the signed-in user's presets that every recording
// start reads. Any thread may read it; the lock is held only for the copy or
// the swap.
class PresetsCache {
public:
    QList<CommandPreset> get() const;
    void set(QList<CommandPreset> presets);
    // Replaces the preset with the same id in place, or appends it.
    void upsert(const CommandPreset& preset);
    void remove(const QString& id);

private:
    mutable QMutex m_lock;
    QList<CommandPreset> m_storage;
};

// The client of the service's voice-command presets: list, create, edit,
// switch, delete and try them, and have a text rewritten by a prompt. Lives on
// the main thread; operations may overlap while they wait for the network.
//
// The presets cache follows the account: every successful list replaces it,
// every successful create, update, toggle and delete updates it in place, and
// a change of account (sign-in, sign-out, account deletion) empties it and,
// while a session is stored, refills it from the service. Answers that arrive
// after the account changed are not applied to it.
class CommandsService : public QObject {
    Q_OBJECT
public:
    struct Config {
        QString apiBaseURL; // every path is appended to it
        static Config production();
    };

    static constexpr std::chrono::milliseconds requestTimeout {30'000};
    static constexpr std::chrono::milliseconds processingTimeout {60'000};

    // A null storage means the environment's default token storage.
    explicit CommandsService(std::shared_ptr<TokenStorageProtocol> tokenStorage = nullptr,
        std::optional<Config> config = std::nullopt, QObject* parent = nullptr);
    ~CommandsService() override;

    // The process-wide instance; tests may install their own (null restores it).
    static CommandsService& shared();
    static void setShared(CommandsService* service);

    // A snapshot of the cache; never waits.
    QList<CommandPreset> cachedPresets() const { return m_cachedPresets.get(); }

    QCoro::Task<QList<CommandPreset>> fetchPresets();
    QCoro::Task<CommandPreset> createPreset(
        QString name, QString triggerPhrase, QString prompt, QString modelPreference);
    QCoro::Task<CommandPreset> updatePreset(
        QString id, QString name, QString triggerPhrase, QString prompt, QString modelPreference);
    QCoro::Task<CommandPreset> togglePreset(QString id);
    QCoro::Task<void> deletePreset(QString id);
    QCoro::Task<CommandTestResult> testCommand(QString text, QString prompt, QString modelPreference);
    QCoro::Task<CommandTestResult> processText(QString text, QString prompt, QString modelPreference);

    // Follows the account notifications from now on (see above).
    void observeAccountChanges();
    // Empties the cache and drops the answers still on their way.
    void resetCache();
    // Refills the cache in the background when a session is stored; a failure
    // is logged and leaves the cache as it was.
    void reloadCache();

private:
    QCoro::Task<HttpResponse> send(
        QByteArray method, QString path, std::optional<QJsonObject> body, std::chrono::milliseconds timeout);
    HttpRequest makeRequest(const QString& path, const QByteArray& method) const;
    QCoro::Task<HttpResponse> perform(HttpRequest request, bool allowRefresh);
    template <typename T> static T decode(const QByteArray& body, T (*read)(const QJsonValue&));
    static QList<CommandPreset> readPresetList(const QJsonValue& value);
    // "/commands/presets/<id>" with the id as one encoded segment.
    static QString presetPath(const QString& id, const QString& suffix = {});
    QCoro::Task<CommandPreset> sendPresetChange(
        QByteArray method, QString path, std::optional<QJsonObject> body, std::chrono::milliseconds timeout);

    Config m_config;
    std::shared_ptr<TokenStorageProtocol> m_tokenStorage;
    PresetsCache m_cachedPresets;
    // Moves on at every account change; answers for an older value are dropped.
    quint64 m_accountGeneration = 0;
    std::optional<NotificationCenter::Token> m_accountObserver;
    HttpTransport* m_transport;
};
