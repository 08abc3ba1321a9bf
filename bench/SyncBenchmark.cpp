// The history sync at 10,000 items: the merge of a pulled batch (decrypt,
// decode, insert, one save per 20 items) and the push's work per batch of 50
// records (payload, encryption, stamp, one save). Prints the total time and
// the longest stretch the main thread spends without yielding, which is what
// the user feels as a stall.
#include "Core/UserDefaults.h"
#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/ModelContainer.h"
#include "Data/Persistence/ModelContext.h"
#include "Data/Repository/DataContainer.h"
#include "Services/Sync/CryptoService.h"
#include "Services/Sync/SyncKeychain.h"
#include "Services/Sync/SyncManager.h"
#include "Services/Sync/SyncTranscriptionPayload.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

namespace {

constexpr int kItems = 10000;
const QString kUser = QStringLiteral("user-main");

std::shared_ptr<ModelContainer> openStore(const QTemporaryDir& dir, const QString& name)
{
    return std::make_shared<ModelContainer>(
        DataContainer::schema(), ModelConfiguration {QString(), dir.filePath(name), true});
}

void benchMerge(const QTemporaryDir& dir, const std::shared_ptr<CryptoService>& crypto, const QByteArray& key)
{
    auto keychain = std::make_shared<InMemorySyncKeychain>();
    keychain->setSymmetricKey(key);
    UserDefaults defaults {QString()};
    SyncManager::Environment env;
    env.crypto = crypto;
    env.keychain = keychain;
    env.currentUser = [] { return std::optional<AuthUser>(AuthUser {kUser, std::nullopt, std::nullopt, false}); };
    env.defaults = &defaults;
    env.syncEnvironmentID = QStringLiteral("bench");
    SyncManager engine(std::move(env));
    auto container = openStore(dir, QStringLiteral("merge.store"));
    engine.setModelContainer(container);

    QList<SyncPullItemResponse> items;
    for (int i = 0; i < kItems; ++i) {
        SyncTranscriptionPayload payload;
        const QUuid id = QUuid::createUuid();
        payload.id = SyncManagerProtocol::itemIdentifier(id);
        payload.text = QStringLiteral("We need to discuss the budget and the release plan, item %1.").arg(i);
        payload.createdAt = QStringLiteral("2026-01-02T03:04:05.678Z");
        payload.updatedAt = payload.createdAt;
        payload.durationMs = 4200;
        payload.wordCount = 12;
        payload.tagNames = QStringList {QStringLiteral("work")};
        const EncryptedItem sealed = crypto->encrypt(*payload.encode(), key);
        items.append(SyncPullItemResponse {payload.id, CryptoService::encodeBase64(sealed.ciphertext),
            CryptoService::encodeBase64(sealed.iv), 1, QStringLiteral("c"), false});
    }

    QElapsedTimer total;
    total.start();
    qint64 longest = 0;
    for (int start = 0; start < kItems; start += SyncManager::mergeBatchSize) {
        QElapsedTimer batch;
        batch.start();
        const int end = std::min(kItems, start + SyncManager::mergeBatchSize);
        for (int i = start; i < end; ++i)
            engine.processIncomingItem(items[i], QStringLiteral("transcription"), true);
        container->mainContext().save();
        longest = std::max(longest, batch.nsecsElapsed());
    }
    std::printf("merge %d pulled items: %.1f ms, longest main-thread stretch %.2f ms\n", kItems,
        total.nsecsElapsed() / 1e6, longest / 1e6);
}

void benchPush(const QTemporaryDir& dir, const std::shared_ptr<CryptoService>& crypto, const QByteArray& key)
{
    auto container = openStore(dir, QStringLiteral("push.store"));
    ModelContext& context = container->mainContext();
    for (int i = 0; i < kItems; ++i) {
        auto record = TranscriptionRecord::make(kUser, QStringLiteral("Notes for the sprint review, number %1").arg(i),
            QStringLiteral("s%1").arg(i), QStringLiteral("en"), 3000, 7, std::nullopt, std::nullopt,
            QStringLiteral("completed"), std::nullopt, std::nullopt);
        record->setTagNames({QStringLiteral("work"), QStringLiteral("review")});
        context.insert(record);
    }
    context.save();

    QElapsedTimer total;
    total.start();
    qint64 longest = 0;
    FetchDescriptor descriptor;
    descriptor.predicate = Predicate::equals(QStringLiteral("userId"), kUser)
        && Predicate::equals(QStringLiteral("status"), QStringLiteral("completed"))
        && Predicate::isNull(QStringLiteral("syncedAt"));
    descriptor.sortBy = {SortDescriptor {QStringLiteral("createdAt"), true}};
    QElapsedTimer fetch;
    fetch.start();
    const auto records = context.fetch<TranscriptionRecord>(descriptor);
    longest = fetch.nsecsElapsed();
    for (size_t start = 0; start < records.size(); start += SyncManager::pushBatchSize) {
        QElapsedTimer batch;
        batch.start();
        const size_t end = std::min(records.size(), start + SyncManager::pushBatchSize);
        std::vector<QByteArray> sent;
        for (size_t i = start; i < end; ++i) {
            const auto json = *SyncTranscriptionPayload::from(*records[i]).encode();
            const EncryptedItem sealed = crypto->encrypt(json, key);
            CryptoService::encodeBase64(sealed.ciphertext);
            sent.push_back(json);
        }
        // After the request: stamp the records that did not change meanwhile.
        for (size_t i = start; i < end; ++i) {
            if (SyncTranscriptionPayload::from(*records[i]).encode() == sent[i - start])
                records[i]->setSyncedAt(QDateTime::currentDateTimeUtc());
        }
        context.save();
        longest = std::max(longest, batch.nsecsElapsed());
    }
    std::printf("push %d records: %.1f ms, longest main-thread stretch %.2f ms (the fetch included)\n", kItems,
        total.nsecsElapsed() / 1e6, longest / 1e6);
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    auto crypto = std::make_shared<CryptoService>();
    const QByteArray key = crypto->generateSymmetricKey();
    benchMerge(dir, crypto, key);
    benchPush(dir, crypto, key);
    return 0;
}
