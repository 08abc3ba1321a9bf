// The history sync at 10,000 items, through the engine's own passes against a
// service that answers at once: the first pass of a new device, which pulls
// and merges 10,000 items, the same for 2,000 meeting transcripts of 30,000
// characters each, and passes that push 10,000 local records and 2,000 local
// meeting transcripts.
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
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <random>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kItems = 10000;
constexpr int kMeetings = 2000;
constexpr int kMeetingChars = 30000;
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

// The main thread's own processor time so far: on a busy machine a stretch's
// wall time also holds the time other programs had the core.
qint64 mainThreadCpuNs()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The longest time between two turns of the main thread's event loop, in wall
// time and in the thread's processor time. With STALLS set, each stretch over
// 16 ms of wall time, or over STALLS milliseconds (16 when not a number) of
// processor time, is printed with its time in the pass and its end on the
// monotonic clock (to find it in a profile) and on the wall clock (to find it
// in a system-call trace).
class StallMonitor {
public:
    StallMonitor()
    {
        m_timer.setInterval(0);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 gap = m_since.nsecsElapsed();
            const qint64 cpu = mainThreadCpuNs();
            m_longest = std::max(m_longest, gap);
            m_longestCpu = std::max(m_longestCpu, cpu - m_cpuSince);
            if (m_report && (gap > 16'000'000 || cpu - m_cpuSince > m_reportCpuNs)) {
                timespec end {};
                clock_gettime(CLOCK_MONOTONIC, &end);
                timespec wall {};
                clock_gettime(CLOCK_REALTIME, &wall);
                std::fprintf(stderr,
                    "STALL %.1f ms (processor %.1f ms) at %.1f ms, ending at %lld.%09ld (wall clock %lld.%06ld)\n",
                    gap / 1e6, (cpu - m_cpuSince) / 1e6, m_total.nsecsElapsed() / 1e6,
                    static_cast<long long>(end.tv_sec), end.tv_nsec, static_cast<long long>(wall.tv_sec),
                    wall.tv_nsec / 1000);
            }
            m_since.restart();
            m_cpuSince = cpu;
        });
        m_report = qEnvironmentVariableIsSet("STALLS");
        if (const int ms = qEnvironmentVariableIntValue("STALLS"); ms > 0)
            m_reportCpuNs = qint64(ms) * 1'000'000;
        m_since.start();
        m_total.start();
        m_cpuSince = mainThreadCpuNs();
        m_timer.start();
    }
    double longestMs()
    {
        m_longest = std::max(m_longest, m_since.nsecsElapsed());
        return m_longest / 1e6;
    }
    double longestCpuMs()
    {
        m_longestCpu = std::max(m_longestCpu, mainThreadCpuNs() - m_cpuSince);
        return m_longestCpu / 1e6;
    }

private:
    QTimer m_timer;
    QElapsedTimer m_since;
    QElapsedTimer m_total;
    qint64 m_cpuSince = 0;
    qint64 m_longest = 0;
    qint64 m_longestCpu = 0;
    bool m_report = false;
    qint64 m_reportCpuNs = 16'000'000;
};

struct PassFigures {
    double ms = 0;
    double longestStretchMs = 0;
    double longestStretchCpuMs = 0;
    double mainThreadCpuMs = 0; // the main thread's processor time over the pass
};

struct Device {
    UserDefaults defaults {QString()};
    std::shared_ptr<InstantService> service = std::make_shared<InstantService>();
    std::shared_ptr<ModelContainer> container;
    std::unique_ptr<SyncManager> engine;
    QString storePath;

    Device(const QTemporaryDir& dir, const QString& name, const std::shared_ptr<CryptoService>& crypto,
        const QByteArray& key)
        : storePath(dir.filePath(name))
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
            DataContainer::schema(), ModelConfiguration {QString(), storePath, true});
        engine->setModelContainer(container);
    }
    // The store goes with the run: the meeting runs write hundreds of megabytes.
    ~Device()
    {
        engine.reset();
        container.reset();
        for (const char* suffix : {"", "-wal", "-shm"})
            QFile::remove(storePath + QLatin1String(suffix));
    }

    // The store's pages leave the page cache, as a kernel short of memory, or
    // one that reclaims pages untouched for a while, takes them: the pass
    // then reads them from the disk.
    void dropFromPageCache() const
    {
        for (const char* suffix : {"", "-wal"}) {
            const QByteArray path = QFile::encodeName(storePath + QLatin1String(suffix));
            const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                continue;
            ::fdatasync(fd);
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            ::close(fd);
        }
    }

    // One activation, whose pass runs to its end; the time and the longest stall.
    PassFigures runPass(const char* what)
    {
        StallMonitor monitor;
        QElapsedTimer total;
        total.start();
        const qint64 cpuBefore = mainThreadCpuNs();
        QCoro::waitFor(engine->activate(QStringLiteral("bench@example.org"), false));
        const PassFigures figures {total.nsecsElapsed() / 1e6, monitor.longestMs(), monitor.longestCpuMs(),
            (mainThreadCpuNs() - cpuBefore) / 1e6};
        std::printf("%s: %.1f ms (main thread's processor time %.1f ms), longest main-thread stretch %.2f ms "
                    "(processor %.2f ms) (status %d)\n",
            what, figures.ms, figures.mainThreadCpuMs, figures.longestStretchMs, figures.longestStretchCpuMs,
            int(engine->status().kind));
        return figures;
    }
};

// The median time and the worst stretch of a pass's runs, against its budget.
// A budget of 0 means the time has none, only the stretches.
void summarize(const char* what, std::vector<PassFigures> runs, double budgetMs)
{
    std::sort(runs.begin(), runs.end(), [](const PassFigures& a, const PassFigures& b) { return a.ms < b.ms; });
    double worstStretch = 0;
    double worstCpu = 0;
    for (const PassFigures& run : runs) {
        worstStretch = std::max(worstStretch, run.longestStretchMs);
        worstCpu = std::max(worstCpu, run.longestStretchCpuMs);
    }
    const QByteArray budget = budgetMs > 0 ? QStringLiteral(" (budget %1 ms)").arg(budgetMs).toUtf8() : QByteArray();
    std::vector<double> cpu;
    for (const PassFigures& run : runs)
        cpu.push_back(run.mainThreadCpuMs);
    std::sort(cpu.begin(), cpu.end());
    std::printf("%s over %zu runs: median %.1f ms%s (main thread's processor time %.1f ms), worst main-thread "
                "stretch %.2f ms, in processor time %.2f ms (budget 16 ms)\n",
        what, runs.size(), runs[runs.size() / 2].ms, budget.constData(), cpu[cpu.size() / 2], worstStretch, worstCpu);
}

// A meeting's transcript of about `chars` characters: sentences of common
// words in a varying order, spoken in turns by two speakers.
void fillMeeting(SyncTranscriptionPayload& payload, int chars, std::mt19937& random)
{
    static const QStringList words = QStringLiteral(
        "we need to discuss the budget and release plan for next quarter customers asked about pricing "
        "support tickets onboarding roadmap design review hiring marketing launch metrics dashboard "
        "migration database latency incident follow up action items owner deadline agree think maybe "
        "should could would really important question answer team meeting notes schedule priority")
                                         .split(QLatin1Char(' '));
    std::uniform_int_distribution<qsizetype> pick(0, words.size() - 1);
    std::uniform_int_distribution<int> sentenceLength(6, 18);
    std::vector<MeetingSegment> segments;
    QString text;
    text.reserve(chars + 200);
    double at = 0;
    while (text.size() < chars) {
        QString turn;
        for (int sentence = 0; sentence < 3; ++sentence) {
            const int length = sentenceLength(random);
            for (int w = 0; w < length; ++w) {
                QString word = words[pick(random)];
                if (w == 0)
                    word[0] = word[0].toUpper();
                turn += word + (w + 1 < length ? QStringLiteral(" ") : QStringLiteral(". "));
            }
        }
        MeetingSegment segment;
        segment.speakerId = segments.size() % 2 ? QStringLiteral("spk_1") : QStringLiteral("spk_0");
        segment.speakerLabel = segments.size() % 2 ? QStringLiteral("Speaker 2") : QStringLiteral("Speaker 1");
        segment.text = turn.trimmed();
        segment.start = at;
        at += turn.size() / 15.0;
        segment.end = at;
        segments.push_back(segment);
        text += turn;
    }
    payload.text = text.trimmed();
    payload.wordCount = payload.text.count(QLatin1Char(' ')) + 1;
    payload.durationMs = qint64(at * 1000);
    payload.isMeetingMode = true;
    payload.speakerCount = 2;
    payload.meetingSegments = std::move(segments);
}

PassFigures benchMerge(const QTemporaryDir& dir, const std::shared_ptr<CryptoService>& crypto,
    const QByteArray& key, int run, bool meetings)
{
    Device device(dir, QStringLiteral("merge-%1-%2.store").arg(meetings ? "meetings" : "notes").arg(run), crypto, key);
    std::mt19937 random(run);
    for (int i = 0; i < (meetings ? kMeetings : kItems); ++i) {
        SyncTranscriptionPayload payload;
        payload.id = SyncManagerProtocol::itemIdentifier(QUuid::createUuid());
        payload.createdAt = QStringLiteral("2026-01-02T03:04:05.678Z");
        payload.updatedAt = payload.createdAt;
        if (meetings) {
            fillMeeting(payload, kMeetingChars, random);
        } else {
            payload.text = QStringLiteral("We need to discuss the budget and the release plan, item %1.").arg(i);
            payload.durationMs = 4200;
            payload.wordCount = 12;
        }
        payload.tagNames = QStringList {QStringLiteral("work")};
        const EncryptedItem sealed = crypto->encrypt(*payload.encode(), key);
        device.service->items.append(SyncPullItemResponse {payload.id,
            CryptoService::encodeBase64(sealed.ciphertext), CryptoService::encodeBase64(sealed.iv), 1,
            QStringLiteral("c"), false});
    }
    const PassFigures figures
        = device.runPass(meetings ? "merge 2000 pulled meeting transcripts" : "merge 10000 pulled items");
    std::printf("  records stored: %lld\n",
        static_cast<long long>(device.container->mainContext().fetchCount<TranscriptionRecord>()));
    return figures;
}

PassFigures benchPush(const QTemporaryDir& dir, const std::shared_ptr<CryptoService>& crypto, const QByteArray& key,
    int run, bool meetings)
{
    Device device(dir, QStringLiteral("push-%1-%2.store").arg(meetings ? "meetings" : "notes").arg(run), crypto, key);
    ModelContext& context = device.container->mainContext();
    // The device has synced before: its first activation's one-time
    // migrations, which walk the whole history, are behind it.
    QCoro::waitFor(device.engine->activate(QStringLiteral("bench@example.org"), false));
    std::mt19937 random(run);
    for (int i = 0; i < (meetings ? kMeetings : kItems); ++i) {
        std::shared_ptr<TranscriptionRecord> record;
        if (meetings) {
            SyncTranscriptionPayload meeting;
            fillMeeting(meeting, kMeetingChars, random);
            record = TranscriptionRecord::make(kUser, meeting.text, QStringLiteral("s%1").arg(i), QStringLiteral("en"),
                meeting.durationMs, meeting.wordCount, std::nullopt, std::nullopt, QStringLiteral("completed"),
                std::nullopt, std::nullopt);
            record->setIsMeetingMode(true);
            record->setSpeakerCount(2);
            record->setMeetingSegmentsData(MeetingSegment::encodeList(*meeting.meetingSegments));
        } else {
            record = TranscriptionRecord::make(kUser, QStringLiteral("Notes for the sprint review, number %1").arg(i),
                QStringLiteral("s%1").arg(i), QStringLiteral("en"), 3000, 7, std::nullopt, std::nullopt,
                QStringLiteral("completed"), std::nullopt, std::nullopt);
        }
        record->setTagNames({QStringLiteral("work"), QStringLiteral("review")});
        context.insert(record);
        // The meetings are written a few at a time, as they were recorded.
        if (meetings && i % 50 == 49)
            context.save();
    }
    context.save();
    if (qEnvironmentVariableIsSet("COLD"))
        device.dropFromPageCache();
    const PassFigures figures = device.runPass(meetings ? "push 2000 meeting transcripts" : "push 10000 records");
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
    // RUNS (default 3) runs of each pass, each on a store of its own. ONLY
    // picks passes by name: "merge", "meeting-merge", "push", "meeting-push",
    // separated by commas. With COLD set, a push starts with the store's pages
    // out of the page cache.
    const int runs = std::max(1, qEnvironmentVariableIntValue("RUNS") ? qEnvironmentVariableIntValue("RUNS") : 3);
    const QStringList only = qEnvironmentVariable("ONLY").split(QLatin1Char(','), Qt::SkipEmptyParts);
    const auto wanted = [&only](const char* name) { return only.isEmpty() || only.contains(QLatin1String(name)); };
    std::vector<PassFigures> merges;
    std::vector<PassFigures> meetingMerges;
    std::vector<PassFigures> pushes;
    std::vector<PassFigures> meetingPushes;
    for (int run = 0; run < runs; ++run) {
        if (wanted("merge"))
            merges.push_back(benchMerge(dir, crypto, key, run, false));
        if (wanted("meeting-merge"))
            meetingMerges.push_back(benchMerge(dir, crypto, key, run, true));
        if (wanted("push"))
            pushes.push_back(benchPush(dir, crypto, key, run, false));
        if (wanted("meeting-push"))
            meetingPushes.push_back(benchPush(dir, crypto, key, run, true));
    }
    if (!merges.empty())
        summarize("merge 10000", merges, 2000);
    if (!meetingMerges.empty())
        summarize("merge 2000 meetings", meetingMerges, 0);
    if (!pushes.empty())
        summarize("push 10000", pushes, 500);
    if (!meetingPushes.empty())
        summarize("push 2000 meetings", meetingPushes, 0);
    return 0;
}
