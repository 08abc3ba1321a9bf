#pragma once

#include "Services/Network/ServiceError.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <exception>
#include <memory>
#include <optional>

class HttpTransport;
class TokenStorageProtocol;

enum class SyncAPIErrorKind { serverError, networkError, decodingError, keyConflict, notAuthenticated, keyNotFound };

// The sync client's error, with its user-facing text in errorDescription().
class SyncAPIError : public ServiceError<SyncAPIError, SyncAPIErrorKind> {
public:
    static SyncAPIError serverError(int statusCode, std::optional<QString> message);
    static SyncAPIError networkError(QString text);
    static SyncAPIError decodingError(QString text);
    static SyncAPIError keyConflict(QString text);
    static SyncAPIError notAuthenticated();
    static SyncAPIError keyNotFound();

    QString errorDescription() const;
    // Kind and payload, for log lines.
    QString diagnostic() const;

private:
    using ServiceError::ServiceError;
};

struct SyncKeyResponse {
    QString protectedSymmetricKey;
    qint64 keyVersion = 0;

    static SyncKeyResponse fromJson(const QJsonObject& object);
    QJsonObject toJson() const;
};

struct SyncPullItemResponse {
    QString id;
    QString encryptedData;
    QString iv;
    qint64 keyVersion = 0;
    QString serverCreatedAt;
    bool isDeleted = false;

    static SyncPullItemResponse fromJson(const QJsonObject& object);
    QJsonObject toJson() const;
};

struct SyncPullResponse {
    QList<SyncPullItemResponse> items;
    QString serverTimestamp;
    bool hasMore = false;
    qint64 totalCount = 0;

    static SyncPullResponse fromJson(const QJsonObject& object);
    QJsonObject toJson() const;
};

struct SyncPushResponse {
    qint64 accepted = 0;
    qint64 duplicates = 0;

    static SyncPushResponse fromJson(const QJsonObject& object);
    QJsonObject toJson() const;
};

struct SyncDeleteResponse {
    qint64 deleted = 0;

    static SyncDeleteResponse fromJson(const QJsonObject& object);
    QJsonObject toJson() const;
};

// One item of a push request.
struct SyncPushItem {
    QString id;
    QString encryptedData;
    QString iv;
    qint64 keyVersion = 0;
};

// The HTTP client of the service's sync item store. Carries Base64 texts and
// never sees plaintext. Every request reads the access token afresh, has a
// total timeout of 30 seconds and "Content-Type: application/json"; the token
// is never refreshed and nothing is retried. Lives on the main thread.
class SyncAPIClient : public QObject {
    Q_OBJECT
public:
    // A null token storage means the keychain token storage.
    explicit SyncAPIClient(
        QString apiBaseURL, std::shared_ptr<TokenStorageProtocol> tokenStorage = nullptr, QObject* parent = nullptr);
    ~SyncAPIClient() override;

    // Virtual so that a benchmark can stand in for the service without a socket.
    virtual QCoro::Task<SyncKeyResponse> getEncryptionKey();
    virtual QCoro::Task<SyncKeyResponse> createEncryptionKey(QString protectedSymmetricKey);
    virtual QCoro::Task<SyncPullResponse> pull(QString type, QString since, int limit, int offset);
    virtual QCoro::Task<SyncPushResponse> push(QString type, QList<SyncPushItem> items);
    virtual QCoro::Task<SyncDeleteResponse> deleteItems(QString type, QStringList ids);
    // The number of items the service deleted; 0 when it does not say.
    virtual QCoro::Task<qint64> purge();

    const QString& apiBaseURL() const { return m_apiBaseURL; }

private:
    struct Answer {
        int statusCode = 0;
        QByteArray body;
    };
    QCoro::Task<Answer> request(
        QByteArray method, QString path, std::optional<QByteArray> body, QList<QPair<QString, QString>> query = {});
    static void checkStatus(const Answer& answer);

    QString m_apiBaseURL;
    std::shared_ptr<TokenStorageProtocol> m_tokenStorage;
    HttpTransport* m_transport;
};
