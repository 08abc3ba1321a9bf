// The history sync at 10,000 items, through the engine's own passes against a
// service that answers at once: the first pass of a new device, which pulls
// and merges 10,000 items, and a pass that pushes 10,000 local records.
// Prints each pass's total time and the longest stretch the main thread spent
// without serving its event loop, which is what the user feels as a stall.
#include "Core/UserDefaults.h"
#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/ModelContainer.h"
#include "Data/Persistence/ModelContext.h"
#include "Data/Repository/DataContainer.h"
#include "Services/Auth/InMemoryTokenStorage.h"
#include "Services/Sync/CryptoService.h"
#include "Services/Sync/SyncKeychain.h"
#include "Services/Sync/SyncManager.h"
#include "Services/Sync/SyncTranscriptionPayload.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int kItems = 10000;
const QString kUser = QStringLiteral("user-main");

// The sync service in memory: the key of version 1, the given items to pull,
// and pushes that are accepted whole.
class InstantService : public SyncAPIClient {
public:
    InstantService()
        : SyncAPIClient(QStringLiteral("https://sync.invalid"), std::make_shared<InMemoryTokenStorage>())
    {
    }
    QCoro::Task<SyncKeyResponse> getEncryptionKey() override { co_return SyncKeyResponse {QStringLiteral("k"), 1}; }
    QCoro::Task<SyncPullResponse> pull(QString type, QString since, int limit, int offset) override
    {
        Q_UNUSED(since);
        SyncPullResponse response;
        response.serverTimestamp = QStringLiteral("2026-01-03T00:00:00.000Z");
        if (type == QLatin1String("transcription")) {
            response.items = items.mid(offset, limit);
            response.hasMore = offset + limit < items.size();
            response.totalCount = items.size();
        }
        co_return response;
    }
    QCoro::Task<SyncPushResponse> push(QString type, QList<SyncPushItem> batch) override
    {
        Q_UNUSED(type);
        pushed += batch.size();
        co_return SyncPushResponse {batch.size(), 0};
    }
    QCoro::Task<SyncDeleteResponse> deleteItems(QString type, QStringList ids) override
    {
        Q_UNUSED(type);
        co_return SyncDeleteResponse {ids.size()};
    }

    QList<SyncPullItemResponse> items;
    qsizetype pushed = 0;
};

// The longest time between two turns of the main thread's event loop. With
// STALLS set, each stretch over 16 ms is printed with its time in the pass.
class StallMonitor {
public:
    StallMonitor()
    {
        m_timer.setInterval(0);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 gap = m_since.nsecsElapsed();
            m_longest = std::max(m_longest, gap);
            if (qEnvironmentVariableIsSet("STALLS") && gap > 16'000'000)
                std::fprintf(stderr, "STALL %.1f ms at %.1f ms\n", gap / 1e6, m_total.nsecsElapsed() / 1e6);
            m_since.restart();
        });
        m_since.start();
        m_total.start();
        m_timer.start();
    }
    double longestMs()
    {
        m_longest = std::max(m_longest, m_since.nsecsElapsed());
        return m_longest / 1e6;
    }

private:
    QTimer m_timer;
    QElapsedTimer m_since;
    QElapsedTimer m_total;
    qint64 m_longest = 0;
};

struct PassFigures {
    double ms = 0;
    double longestStretchMs = 0;
};

struct Device {
    UserDefaults defaults {QString()};
    std::shared_ptr<InstantService> service = std::make_shared<InstantService>();
    std::shared_ptr<ModelContainer> container;
    std::unique_ptr<SyncManager> engine;

    Device(const QTemporaryDir& dir, const QString& name, const std::shared_ptr<CryptoService>& crypto,
        const QByteArray& key)
    {
        auto keychain = std::make_shared<InMemorySyncKeychain>();
        keychain->setSymmetricKey(key);
        SyncManager::Environment env;
        env.crypto = crypto;
        env.keychain = keychain;
        env.apiClient = service;
        env.currentUser = [] { return std::optional<AuthUser>(AuthUser {kUser, std::nullopt, std::nullopt, false}); };
        env.defaults = &defaults;
        env.syncEnvironmentID = QStringLiteral("bench");
        engine = std::make_unique<SyncManager>(std::move(env));
        container = std::make_shared<ModelContainer>(
            DataContainer::schema(), ModelConfiguration {QString(), dir.filePath(name), true});
        engine->setModelContainer(container);
    }

    // One activation, whose pass runs to its end; the time and the longest stall.
    PassFigures runPass(const char* what)
    {
        StallMonitor monitor;
        QElapsedTimer total;
        total.start();
        QCoro::waitFor(engine->activate(QStringLiteral("bench@example.org"), false));
        const PassFigures figures {total.nsecsElapsed() / 1e6, monitor.longestMs()};
        std::printf("%s: %.1f ms, longest main-thread stretch %.2f ms (status %d)\n", what, figures.ms,
            figures.longestStretchMs, int(engine->status().kind));
        return figures;
    }
};

// The median time and the worst stretch of a pass's runs, against its budget.
void summarize(const char* what, std::vector<PassFigures> runs, double budgetMs)
{
    std::sort(runs.begin(), runs.end(), [](const PassFigures& a, const PassFigures& b) { return a.ms < b.ms; });
    double worstStretch = 0;
    for (const PassFigures& run : runs)
        worstStretch = std::max(worstStretch, run.longestStretchMs);
    std::printf("%s over %zu runs: median %.1f ms (budget %.0f ms), worst main-thread stretch %.2f ms (budget 16 ms)\n",
        what, runs.size(), runs[runs.size() / 2].ms, budgetMs, worstStretch);
}

PassFigures benchMerge(
    const QTemporaryDir& dir, const std::shared_ptr<CryptoService>& crypto, const QByteArray& key, int run)
{
    Device device(dir, QStringLiteral("merge-%1.store").arg(run), crypto, key);
    for (int i = 0; i < kItems; ++i) {
        SyncTranscriptionPayload payload;
        payload.id = SyncManagerProtocol::itemIdentifier(QUuid::createUuid());
        payload.text = QStringLiteral("We need to discuss the budget and the release plan, item %1.").arg(i);
        payload.createdAt = QStringLiteral("2026-01-02T03:04:05.678Z");
        payload.updatedAt = payload.createdAt;
        payload.durationMs = 4200;
        payload.wordCount = 12;
        payload.tagNames = QStringList {QStringLiteral("work")};
        const EncryptedItem sealed = crypto->encrypt(*payload.encode(), key);
        device.service->items.append(SyncPullItemResponse {payload.id,
            CryptoService::encodeBase64(sealed.ciphertext), CryptoService::encodeBase64(sealed.iv), 1,
            QStringLiteral("c"), false});
    }
    const PassFigures figures = device.runPass("merge 10000 pulled items");
    std::printf("  records stored: %lld\n",
        static_cast<long long>(device.container->mainContext().fetchCount<TranscriptionRecord>()));
    return figures;
}

PassFigures benchPush(
    const QTemporaryDir& dir, const std::shared_ptr<CryptoService>& crypto, const QByteArray& key, int run)
{
    Device device(dir, QStringLiteral("push-%1.store").arg(run), crypto, key);
    ModelContext& context = device.container->mainContext();
    for (int i = 0; i < kItems; ++i) {
        auto record = TranscriptionRecord::make(kUser, QStringLiteral("Notes for the sprint review, number %1").arg(i),
            QStringLiteral("s%1").arg(i), QStringLiteral("en"), 3000, 7, std::nullopt, std::nullopt,
            QStringLiteral("completed"), std::nullopt, std::nullopt);
        record->setTagNames({QStringLiteral("work"), QStringLiteral("review")});
        context.insert(record);
    }
    context.save();
    const PassFigures figures = device.runPass("push 10000 records");
    std::printf("  items pushed: %lld, still unsynced: %d\n", static_cast<long long>(device.service->pushed),
        device.engine->unsyncedCount());
    return figures;
}

} // namespace

int main(int argc, char* argv[])
{
    // The engine's log lines go to a log file of the run's own.
    QTemporaryDir dir;
    qputenv("XDG_STATE_HOME", dir.path().toUtf8());
    QCoreApplication app(argc, argv);
    auto crypto = std::make_shared<CryptoService>();
    const QByteArray key = crypto->generateSymmetricKey();
    // RUNS (default 3) runs of each pass, each on a store of its own.
    const int runs = std::max(1, qEnvironmentVariableIntValue("RUNS") ? qEnvironmentVariableIntValue("RUNS") : 3);
    std::vector<PassFigures> merges;
    std::vector<PassFigures> pushes;
    for (int run = 0; run < runs; ++run) {
        merges.push_back(benchMerge(dir, crypto, key, run));
        pushes.push_back(benchPush(dir, crypto, key, run));
    }
    summarize("merge 10000", merges, 2000);
    summarize("push 10000", pushes, 500);
    return 0;
}
