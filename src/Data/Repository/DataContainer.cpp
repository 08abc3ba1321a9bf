/*
 * Works out the store's path below a base folder, creates the folder, copies an older
 * default.store into it where that applies, and opens a ModelContainer on the result. create()
 * depends on that order: the copy needs the folder, and it has to finish before the container
 * opens the same path. The path helpers take the base folder as a parameter, so both create()
 * overloads run the same steps below different places. Seeding is separate: it works on a
 * ModelContext handed in by the caller and does nothing unless the arguments ask for it.
 */
#include "Data/Repository/DataContainer.h"

#include "Async/Clock.h"
#include "Core/SystemLog.h"
#include "Data/Models/AppSettings.h"
#include "Data/Models/Tag.h"
#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/ModelContext.h"
#include "Data/Persistence/PersistenceError.h"
#include "Data/Repository/SQLiteHelper.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

// SQLite in write-ahead mode keeps recent commits in the "-wal" file until a checkpoint copies
// them into the store file, so copying the store file alone could lose the latest data. The same
// list drives both the copy and the cleanup after a failed copy.
const char* const kSuffixes[] = {"", "-shm", "-wal"};

QString applicationSupportDirectory()
{
    // Looked up once per process; a change of the environment after the first call is not noticed.
    static const QString dir = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return dir;
}

QString storeDirectoryIn(const QString& base)
{
    return QDir(base).filePath(QStringLiteral("Murmelo"));
}

QString storePathIn(const QString& base)
{
    return QDir(storeDirectoryIn(base)).filePath(QStringLiteral("murmelo.store"));
}

// Throws when the folder cannot be made, because neither the migration nor the container could
// then write below it.
void ensureStoreDirectory(const QString& directory)
{
    // A folder that is already there keeps the permissions it has; the mode below is set just on a
    // folder created here.
    if (QFileInfo::exists(directory))
        return;
    // mkpath also creates missing parent folders, and those keep their default mode.
    if (!QDir().mkpath(directory))
        throw PersistenceError(QStringLiteral("DataContainer"), 0,
                               QStringLiteral("Could not create the store directory ") + directory);
    // On a directory the execute bit is what permits reaching the files inside, so the owner needs
    // it along with read and write.
    QFile::setPermissions(directory, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// The file name does not tell whose data is inside, so the presence of one table decides. SQLite
// reads a file lazily: one that is no database can still open without an error, and then the query
// in tableExists() fails and yields false as well. Either way the migration is skipped rather than
// aborted.
bool legacyStoreContainsMurmeloData(const QString& legacyPath)
{
    sqlite3* db = nullptr;
    try {
        db = SQLiteHelper::open(legacyPath);
    } catch (const PersistenceError&) {
        return false;
    }
    const bool exists = SQLiteHelper::tableExists(db, QStringLiteral("ZTRANSCRIPTIONRECORD"));
    SQLiteHelper::close(db);
    return exists;
}

// Copies rather than moves, so the legacy files stay where they were. No failure in the copy is
// thrown: the function cleans up and returns, and create() goes on to open the container.
void migrateFromLegacyStoreIfNeeded(const QString& base)
{
    const QString storePath = storePathIn(base);
    const QString legacyPath = QDir(base).filePath(QStringLiteral("default.store"));
    // The existing store file is the sole mark that a takeover is done. When the legacy file is
    // turned down below, nothing is written, so the check is repeated on the next call for as long
    // as there is no store.
    if (QFileInfo::exists(storePath) || !QFileInfo::exists(legacyPath))
        return;
    if (!legacyStoreContainsMurmeloData(legacyPath)) {
        printLine(QStringLiteral("⚠️ DataContainer: legacy default.store does not contain Murmelo data — skipping migration"));
        return;
    }
    for (const char* suffix : kSuffixes) {
        const QString source = legacyPath + QLatin1String(suffix);
        // The side files come and go with SQLite's use of the store, so a missing one is normal
        // and not a failed copy.
        if (!QFileInfo::exists(source))
            continue;
        QFile file(source);
        // QFile::copy never overwrites: an existing destination fails the copy.
        if (!file.copy(storePath + QLatin1String(suffix))) {
            printLine(QStringLiteral("⚠️ DataContainer: migration failed (") + file.errorString()
                      + QStringLiteral(") — will create fresh store"));
            // Removes the whole set, including files copied before the failure. A store file left
            // without its log would pass the existence test above on the next start and be taken
            // for a complete store. Removing a file that is not there merely returns false.
            for (const char* s : kSuffixes)
                QFile::remove(storePath + QLatin1String(s));
            return;
        }
    }
    printLine(QStringLiteral("✅ DataContainer: migrated legacy store → ") + storePath);
}

} // namespace

namespace DataContainer {

QString storeDirectory()
{
    return storeDirectoryIn(applicationSupportDirectory());
}

QString storeURL()
{
    return storePathIn(applicationSupportDirectory());
}

const Schema& schema()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid and all containers are opened with the same schema object.
    static const Schema schema{
        {&TranscriptionRecord::schemaMetadata(), &AppSettings::schemaMetadata(), &Tag::schemaMetadata()},
        QStringLiteral("1.0.0")};
    return schema;
}

// Describes the store in the default place. create() does not go through here, since it builds its
// configuration from the base folder it was given.
ModelConfiguration modelConfiguration()
{
    return ModelConfiguration{QString(), storeURL(), true};
}

std::shared_ptr<ModelContainer> create()
{
    return create(applicationSupportDirectory());
}

// A folder that cannot be created throws before anything is copied or opened. A migration that
// fails does not throw, so the container is opened in that case too.
std::shared_ptr<ModelContainer> create(const QString& base)
{
    ensureStoreDirectory(storeDirectoryIn(base));
    migrateFromLegacyStoreIfNeeded(base);
    ModelConfiguration configuration{QString(), storePathIn(base), true};
    auto container = std::make_shared<ModelContainer>(schema(), configuration);
    printLine(QStringLiteral("✅ DataContainer: ModelContainer created at ") + configuration.storePath);
    return container;
}

bool shouldSeedTestData(const QStringList& arguments)
{
    return arguments.contains(QStringLiteral("--seed-data"));
}

// Safe to call at each start with the flag set: the samples carry a fixed source device, and
// finding one record with it ends the call.
void seedTestDataIfNeeded(ModelContext& context, const QString& currentUserId, const QStringList& arguments)
{
    if (!shouldSeedTestData(arguments))
        return;

    qint64 existing = 0;
    try {
        FetchDescriptor descriptor;
        descriptor.predicate = Predicate::equals(QStringLiteral("sourceDevice"), QStringLiteral("MacMini-E2E"));
        existing = context.fetchCount<TranscriptionRecord>(descriptor);
    } catch (const PersistenceError&) {
        // A failed count is treated as no samples found, so seeding goes on; if the store is out
        // of order, the save at the end fails and is logged.
        existing = 0;
    }
    // A single match is enough. If some samples were deleted, the rest of the set is not filled up
    // again.
    if (existing > 0) {
        systemLog(QStringLiteral("[Seed] Already seeded (") + QString::number(existing) + QStringLiteral(" records)"));
        return;
    }

    systemLog(QStringLiteral("[Seed] Inserting test data..."));
    // Read once for the whole set, so that the distances between the records are exactly the
    // differences of their ages.
    const QDateTime now = Clock::shared().wallNow();
    // The identifier itself is personal: only whether there is one.
    systemLog(currentUserId.isEmpty()
            ? QStringLiteral("[Seed] Using userId: none")
            : QStringLiteral("[Seed] Using userId: present (%1 characters)").arg(currentUserId.size()));

    // Ages are hours before the moment of seeding, not fixed dates, so the records spread over the
    // last seven days whenever the seeding runs.
    struct Sample {
        const char* text;
        const char* sessionId;
        const char* language;  // nullptr: none
        qint64 durationMs;
        qint64 wordCount;
        int ageHours;
    };
    static const Sample samples[] = {
        {"Напомни мне завтра позвонить в клинику и записаться на приём к стоматологу. Также надо купить продукты: "
         "молоко, хлеб, яйца и помидоры.",
         "session-e2e-001", "ru", 12400, 22, 1},
        {"The quarterly report shows significant growth in user engagement metrics. Active users increased by 34% "
         "compared to last quarter. We need to discuss resource allocation for the next sprint to maintain this "
         "momentum.",
         "session-e2e-002", "en", 28500, 42, 3},
        {"Dear team, I wanted to share some thoughts about our product roadmap for Q3. First, we should prioritize the "
         "integration with third-party calendar services. Second, the voice recognition accuracy needs improvement for "
         "non-native speakers. Third, consider adding support for real-time collaboration features.",
         "session-e2e-003", "en", 45000, 50, 24},
        {"Speaker 1: Good morning everyone. Let us start with the standup.\n"
         "Speaker 2: I finished the API integration for the payment module. All tests are passing now.\n"
         "Speaker 1: Great. Any blockers?\n"
         "Speaker 3: I was working on the design system updates. The new color tokens are ready for review.",
         "session-e2e-004", "en", 180000, 50, 48},
        {"Speaker 1: Давайте обсудим результаты A/B теста новой формы регистрации.\n"
         "Speaker 2: Конверсия выросла на 12 процентов. Статистически значимо.\n"
         "Speaker 3: Предлагаю запустить тест ещё на неделю для уверенности.",
         "session-e2e-005", "ru", 420000, 30, 72},
        {"", "session-e2e-006", nullptr, 15000, 0, 120},
        {"Note to self: check the deployment pipeline for the staging environment. The health check endpoint is "
         "returning 503 intermittently.",
         "session-e2e-007", "en", 18000, 22, 168},
    };

    // The samples hold Cyrillic text as UTF-8 bytes, so they have to be decoded as UTF-8; a
    // Latin-1 conversion would garble them.
    const auto u = [](const char* s) { return QString::fromUtf8(s); };
    // The bound must equal the number of rows in the table, and the switch below depends on the
    // row order: adding, removing or moving a row means changing all of them together.
    for (int i = 0; i < 7; ++i) {
        const Sample& s = samples[i];
        auto record = TranscriptionRecord::make(
            currentUserId, u(s.text), u(s.sessionId), s.language ? std::optional<QString>(u(s.language)) : std::nullopt,
            s.durationMs, s.wordCount, QStringLiteral("Murmelo"), std::nullopt,
            QString::fromLatin1(TranscriptionRecord::StatusCompleted), std::nullopt, QStringLiteral("macOS"));
        // The sign turns an age into a past time: 24 hours gives -86400 seconds, and the oldest
        // sample, at 168 hours, gives -604800 seconds, seven days back.
        record->setCreatedAt(now.addSecs(-qint64(s.ageHours) * 3600));
        // This is the value the count at the top searches for. Changing it in one place alone
        // would insert the set again on each seeded start.
        record->setSourceDevice(QStringLiteral("MacMini-E2E"));
        // Cases count from 1 to match the session ids: row 0 is "session-e2e-001" and takes case
        // 1.
        switch (i + 1) {
        case 1:
            record->setTitle(u("Напомни мне завтра"));
            record->setMetricsReported(true);
            break;
        case 2:
            record->setTitle(QStringLiteral("Quarterly report notes"));
            record->setIsFavorite(true);
            record->setMetricsReported(true);
            break;
        case 3:
            record->setTitle(QStringLiteral("Product roadmap thoughts"));
            record->setMetricsReported(true);
            break;
        case 4:
            record->setTitle(QStringLiteral("Team standup"));
            record->setIsMeetingMode(true);
            record->setSpeakerCount(3);
            record->setMeetingSummary(QStringLiteral("Team discussed payment API integration and design system updates."));
            record->setMeetingActionItems(QStringLiteral("Schedule design review. Start webhook handlers."));
            record->setMetricsReported(true);
            break;
        case 5:
            record->setTitle(QStringLiteral("Product review A/B test"));
            record->setIsMeetingMode(true);
            record->setSpeakerCount(3);
            record->setMeetingSummary(u("A/B тест: конверсия +12%, retention без изменений."));
            record->setMeetingActionItems(u("Продлить тест на неделю. Отчёт к пятнице."));
            record->setMetricsReported(true);
            break;
        // The one sample that is still waiting: its row has no text and no language, the completed
        // status given to make() is replaced here, and it gets neither a title nor the metrics
        // flag.
        case 6:
            record->setStatus(QString::fromLatin1(TranscriptionRecord::StatusPendingTranscription));
            record->setPendingAudioId(QStringLiteral("pending-audio-e2e-001"));
            record->setRetryCount(2);
            break;
        case 7:
            record->setTitle(QStringLiteral("Deployment notes"));
            record->setMetricsReported(true);
            break;
        }
        context.insert(record);
    }

    // One save covers all seven records. A failure is logged and not passed on, so the caller
    // cannot tell from the call whether the samples were stored.
    try {
        context.save();
        systemLog(QStringLiteral("[Seed] ✅ Inserted 7 test records"));
    } catch (const PersistenceError& error) {
        systemLog(QStringLiteral("[Seed] ❌ Failed: ") + error.description());
    }
}

} // namespace DataContainer
