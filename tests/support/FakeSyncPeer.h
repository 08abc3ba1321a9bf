#pragma once

// The sync item store of the test peer under /api/v1: "/sync/key" (GET, POST),
// "/sync/pull", "/sync/push", "/sync/delete" and "/sync/purge" over an
// in-memory store per account. The account of a request is found from its
// bearer token (by default the token itself names the account). Items are
// opaque: the peer never decrypts them. Tests replace single routes on the
// service to script failures.

#include "FakeService.h"

#include <QDateTime>
#include <QMap>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class FakeSyncPeer : public QObject {
    Q_OBJECT
public:
    static inline const QString apiPrefix = QStringLiteral("/api/v1");

    struct Item {
        QString id;
        QString encryptedData;
        QString iv;
        qint64 keyVersion = 0;
        QString serverCreatedAt;
        QDateTime modifiedAt; // what since compares with
        bool isDeleted = false;
    };
    struct Account {
        std::optional<QString> protectedSymmetricKey;
        qint64 keyVersion = 0;
        QMap<QString, QMap<QString, Item>> items; // by type, then id
    };

    using AccountResolver = std::function<std::optional<QString>(const QString& accessToken)>;

    explicit FakeSyncPeer(FakeService& service, QObject* parent = nullptr, AccountResolver resolver = {});

    void installRoutes();

    QMap<QString, Account> accounts; // by account
    // The key version the next key upload gets.
    qint64 nextKeyVersion = 1;
    // A time stamp with an offset, as some servers write it: its "+" must
    // survive the query.
    static QString timestampText(const QDateTime& time);

    // The routes' own answers, for tests that wrap a route.
    FakeAnswer getKey(const FakeRequest& request);
    FakeAnswer postKey(const FakeRequest& request);
    FakeAnswer pull(const FakeRequest& request);
    FakeAnswer push(const FakeRequest& request);
    FakeAnswer remove(const FakeRequest& request);
    FakeAnswer purge(const FakeRequest& request);

private:
    std::optional<QString> accountOf(const FakeRequest& request) const;

    FakeService& m_service;
    AccountResolver m_resolver;
    qint64 m_tick = 0;
};
