/*
 * Tests the log uploader against a local fake service, with a test clock that moves only when told
 * to. The fixture writes a small log file, and the tests upload it in full or as error lines, then
 * look at the recorded requests, the queued telemetry events and the lines the uploader itself
 * logged. Timing matters throughout: file reading happens on another thread, so a test must wait
 * for the request to arrive before it advances the clock towards a timeout. The clock, the token
 * refresh and the logging service are process-wide, and TearDown resets the first two.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <QCoro/QCoroTask>

#include <atomic>
#include <thread>

#include <sys/stat.h>

#include "Async/Clock.h"
#include "Services/Auth/InMemoryTokenStorage.h"
#include "Services/Logging/LogUploader.h"
#include "Services/Logging/LoggingService.h"
#include "Services/Network/AccessTokenRefresh.h"
#include "Services/Network/TlsTrust.h"
#include "Services/Telemetry/TelemetryService.h"
#include "support/FakeService.h"
#include "support/FakeTelemetryPeer.h"

using namespace std::chrono_literals;

namespace {

// Fixed start time in UTC; it appears as 2026-03-04T05:06:07Z in the upload body.
const QDateTime kWall = QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7), Qt::UTC);

// Turns the event loop until the condition holds, for at most 10 s of real time, because the test
// clock stands still. A condition that already holds returns true without processing events.
bool waitUntil(const std::function<bool()>& condition)
{
    QDeadlineTimer deadline(10'000);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// A failed ASSERT leaves only this helper, and the calling test runs on. The file is closed on
// return, so the bytes are on hand for the next reader.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Holds one service, one clock and one log file per test. SetUp installs the clock before it
// builds the telemetry and the uploader, so both work on test time from the start.
class LogUploaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(service.start()) << service.errorString().toStdString();
        FakeTelemetryPeer::install(service);
        ASSERT_EQ(installTrustedCertificatesFromFile(service.caFilePath()), 1);
        Clock::setShared(&clock);
        clock.setWallNow(kWall);
        tokens->setAccessToken(QStringLiteral("token-1"));
        logPath = dir.filePath(QStringLiteral("murmelo.log"));
        // Three of these six lines count as error lines: the two holding [WARN], one of them just
        // in its text, and the one holding [ERROR]. The lower-case tag and the continuation line
        // do not.
        writeFile(logPath,
            "[t] [INFO] [App] started\n[t] [WARN] [Auth] slow answer\n[t] [INFO] [App] mentions [WARN] inside\n"
            "[t] [warn] [App] lower case\n[t] [ERROR] [Network] failed\n  continuation\n");
        telemetry = std::make_unique<TelemetryService>(tokens, TelemetryService::Config {apiBase()});
        uploader = makeUploader();
        // Stands in for a real refresh by swapping in token-2 and counting the calls. It captures
        // the fixture, so TearDown has to clear it.
        AccessTokenRefresh::setShared([this]() -> QCoro::Task<void> {
            ++refreshCount;
            tokens->setAccessToken(QStringLiteral("token-2"));
            co_return;
        });
        // Taken last, so that what the set-up logs lies before the mark.
        logStart = logFileText().size();
    }

    void TearDown() override
    {
        // The uploader goes first because it holds a plain pointer to the telemetry and a path
        // provider that refers to the fixture.
        uploader.reset();
        // Let the cancelled hourly loop end while its clock still exists.
        for (int i = 0; i < 10; ++i)
            QCoreApplication::processEvents();
        AccessTokenRefresh::setShared({});
        Clock::setShared(nullptr);
        // Done here rather than in the test that sets it, so a failed assertion cannot leave test
        // mode on for later tests.
        qunsetenv("USE_MOCK_SERVICES");
    }

    QString apiBase() const { return service.baseUrl() + QStringLiteral("/api/v1"); }

    // A new uploader has no last upload time, so its first upload is not rate-limited. The
    // provider reads logPath at each call. The telemetry pointer is plain: whoever replaces the
    // telemetry must call setTelemetry() again.
    std::unique_ptr<LogUploader> makeUploader()
    {
        auto made = std::make_unique<LogUploader>(tokens, LogUploader::Config {apiBase()});
        made->setLogFilePathProvider([this] { return std::optional<QString>(logPath); });
        made->setTelemetry(telemetry.get());
        return made;
    }

    static QString logFileText()
    {
        LoggingService::shared().flush();
        QFile file(*LoggingService::shared().logFilePath());
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return QString::fromUtf8(file.readAll());
    }
    // What the logging service wrote since the test began.
    QString newLogLines() const { return logFileText().mid(logStart); }

    // Blocks on a nested event loop until the upload ends. Unsuitable where the clock has to be
    // advanced meanwhile; those tests keep the task and wait for it later.
    bool upload(bool force = false) { return QCoro::waitFor(uploader->uploadCurrentLog(std::nullopt, std::nullopt, force)); }

    QList<FakeRequest> uploads() const { return service.requests("POST", FakeTelemetryPeer::logsPath); }

    QStringList telemetryNames() const
    {
        QStringList names;
        for (const auto& event : telemetry->pending())
            names.append(event.name);
        return names;
    }

    // Members are destroyed in reverse order, so the uploader goes before the telemetry it points
    // to, and both before the clock and the service.
    QTemporaryDir dir;
    QString logPath;
    FakeService service;
    TestClock clock;
    std::shared_ptr<InMemoryTokenStorage> tokens = std::make_shared<InMemoryTokenStorage>();
    std::unique_ptr<TelemetryService> telemetry;
    std::unique_ptr<LogUploader> uploader;
    int refreshCount = 0;
    qsizetype logStart = 0;
};

TEST_F(LogUploaderTest, FullUploadBodyKeysAndTelemetry)
{
    ASSERT_TRUE(QCoro::waitFor(uploader->uploadCurrentLog(QStringLiteral("run-7"), std::nullopt, false)));
    ASSERT_EQ(uploads().size(), 1);
    const FakeRequest request = uploads().first();
    EXPECT_EQ(request.header("Authorization"), "Bearer token-1");
    EXPECT_EQ(request.header("Content-Type"), "application/json");

    // Keys in their order; absent optionals left out entirely.
    const QByteArray body = request.body;
    // Starting at -1 lets the first key stand at any position, even 0. A missing key gives -1 from
    // indexOf(), which is not greater than the previous position, so absence fails as well as
    // wrong order.
    qsizetype at = -1;
    for (const char* key : {"\"platform\":\"macos\"", "\"app_version\":", "\"os_version\":", "\"run_id\":\"run-7\"",
             "\"filename\":\"murmelo.log\"", "\"content\":", "\"log_end_ts\":\"2026-03-04T05:06:07Z\""}) {
        const qsizetype next = body.indexOf(key);
        EXPECT_GT(next, at) << key << " in " << body.constData();
        at = next;
    }
    for (const char* absent : {"\"session_id\"", "\"compression\"", "\"log_start_ts\"", "\"build\""})
        EXPECT_EQ(body.indexOf(absent), -1) << absent;
    QFile file(logPath);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(request.json().object().value(QStringLiteral("content")).toString(), QString::fromUtf8(file.readAll()));

    EXPECT_EQ(uploader->lastUploadTime(), kWall);
    EXPECT_FALSE(uploader->isUploading());
    const QString log = newLogLines();
    EXPECT_TRUE(log.contains(QStringLiteral("Uploading log file (")));
    EXPECT_TRUE(log.contains(QStringLiteral("Log uploaded: id=")));
    EXPECT_TRUE(log.contains(QStringLiteral("Log upload completed successfully")));
    ASSERT_EQ(telemetryNames(), QStringList {QStringLiteral("log_upload_success")});
    // The log is plain ASCII here, so its size in bytes and in characters is the same.
    EXPECT_EQ(telemetry->pending().front().data.value(QStringLiteral("size_bytes")).toLongLong(), file.size());
    EXPECT_EQ(telemetry->pending().front().level, QStringLiteral("info"));
}

TEST_F(LogUploaderTest, SharedRateLimitAndOneUploadAtATime)
{
    ASSERT_TRUE(upload());
    // One second short of the hour.
    clock.advance(3599s);
    EXPECT_FALSE(upload());
    EXPECT_TRUE(newLogLines().contains(QStringLiteral("Skipping log upload (rate limited)")));
    QCoro::waitFor(uploader->uploadErrorsOnly(false)); // held back as well, silently
    EXPECT_EQ(uploads().size(), 1);
    EXPECT_TRUE(upload(true)); // force skips the rate limit
    // The forced upload ran at 3599 s and restarted the hour, so the next one is due at 7199 s,
    // which this advance reaches exactly.
    clock.advance(3600s); // exactly an hour after the forced upload passes
    EXPECT_TRUE(upload());

    // A clock set back makes the last upload lie in the future: too recent.
    clock.setWallNow(kWall.addSecs(-10));
    // The last upload is at kWall + 7199 s and the clock now reads kWall - 10 s: the elapsed time
    // is -7209 s, less than an hour.
    EXPECT_FALSE(upload());
    EXPECT_EQ(uploads().size(), 3);

    // While one upload waits for its answer, both kinds are turned away, also when forced.
    auto running = uploader->uploadCurrentLog(std::nullopt, std::nullopt, true);
    // The flag is already set when the call returns, before the event loop has turned, so two
    // calls in a row cannot both start.
    EXPECT_TRUE(uploader->isUploading());
    auto second = uploader->uploadCurrentLog(std::nullopt, std::nullopt, true);
    // A call that is turned away finishes without suspending, so its task is ready at once.
    ASSERT_TRUE(second.isReady());
    EXPECT_FALSE(QCoro::waitFor(second));
    auto periodic = uploader->uploadErrorsOnly(true);
    EXPECT_TRUE(periodic.isReady());
    EXPECT_TRUE(QCoro::waitFor(running));
    EXPECT_EQ(uploads().size(), 4);
    EXPECT_TRUE(newLogLines().contains(QStringLiteral("Skipping log upload (already uploading)")));
}

TEST_F(LogUploaderTest, TheLogIsReadOffTheMainThread)
{
    // A pipe as the log file: opening it waits for the writer, which writes
    // only once the upload has handed control back to this thread (or, if
    // the read blocked this thread, after five seconds, failing the test).
    const QString pipePath = dir.filePath(QStringLiteral("pipe.log"));
    // Opening a pipe for reading blocks until someone opens it for writing, and the other way
    // round, which makes the moment of the read observable.
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipePath).constData(), 0600), 0);
    uploader->setLogFilePathProvider([pipePath] { return std::optional<QString>(pipePath); });
    const QByteArray text = "[t] [ERROR] [App] piped\n";
    std::atomic<bool> mainThreadFree {false};
    bool freeWhenWritten = false;
    std::thread writer([&] {
        // 500 rounds of 10 ms make the five seconds.
        for (int i = 0; i < 500 && !mainThreadFree; ++i)
            std::this_thread::sleep_for(10ms);
        // Noted before the pipe is opened, since afterwards the reader is released and the flag
        // would be set in either case. The plain bool is read after join(), so there is no data
        // race.
        freeWhenWritten = mainThreadFree;
        QFile pipe(pipePath);
        if (pipe.open(QIODevice::WriteOnly))
            pipe.write(text);
    });
    auto running = uploader->uploadCurrentLog(std::nullopt, std::nullopt, false);
    // Reached once the upload has suspended and returned its task. If the read ran on this thread,
    // the line above would block until the writer gave up waiting.
    mainThreadFree = true;
    const bool uploaded = QCoro::waitFor(running);
    // Joined before the assertions, because an ASSERT returns early and destroying a joinable
    // std::thread ends the program.
    writer.join();
    EXPECT_TRUE(freeWhenWritten);
    ASSERT_TRUE(uploaded);
    ASSERT_EQ(uploads().size(), 1);
    EXPECT_EQ(uploads().first().json().object().value(QStringLiteral("content")).toString(), QString::fromUtf8(text));
}

TEST_F(LogUploaderTest, RefusedAndFailedUploads)
{
    // No token, no file, bytes that are not UTF-8: nothing is sent.
    tokens->setAccessToken(std::nullopt);
    EXPECT_FALSE(upload());
    tokens->setAccessToken(QStringLiteral("token-1"));
    writeFile(logPath, "bad \xff\xfe bytes\n");
    EXPECT_FALSE(upload());
    uploader->setLogFilePathProvider([] { return std::nullopt; });
    EXPECT_FALSE(upload());
    EXPECT_TRUE(uploads().isEmpty());
    QString log = newLogLines();
    EXPECT_TRUE(log.contains(QStringLiteral("Cannot upload logs: not authenticated")));
    // Two, because undecodable bytes and a missing path lead to the same message.
    EXPECT_EQ(log.count(QStringLiteral("Cannot upload logs: no log file")), 2);

    // 500: logged, no telemetry, and the next call is not rate-limited.
    writeFile(logPath, "[t] [ERROR] [App] broken\n");
    uploader = makeUploader();
    service.route("POST", FakeTelemetryPeer::logsPath,
        QList<FakeAnswer> {FakeAnswer::json(500, QJsonObject {}), FakeAnswer::text(200, "{}")});
    EXPECT_FALSE(upload());
    EXPECT_TRUE(newLogLines().contains(QStringLiteral("Log upload failed with status 500")));
    EXPECT_TRUE(telemetry->pending().empty());
    // A failed upload leaves the time unset, which is why the unforced upload below gets through.
    EXPECT_FALSE(uploader->lastUploadTime());
    // A 2xx answer that is not a full upload response still counts.
    logStart = logFileText().size();
    // The answer "{}" has no id, so the success line appears without the id line. The mark was
    // moved so that older lines cannot satisfy the checks.
    EXPECT_TRUE(upload());
    log = newLogLines();
    EXPECT_TRUE(log.contains(QStringLiteral("Log upload completed successfully")));
    EXPECT_FALSE(log.contains(QStringLiteral("Log uploaded: id=")));

    // A transport failure: logged with its description and reported to telemetry.
    uploader = makeUploader();
    // Replaces the telemetry to drop the success event queued above. This destroys the object the
    // new uploader points to, so the next line must hand over the new one before an upload starts.
    telemetry = std::make_unique<TelemetryService>(tokens, TelemetryService::Config {apiBase()});
    uploader->setTelemetry(telemetry.get());
    // The answer is held back for 60 s, well beyond the 30 s timeout.
    service.route("POST", FakeTelemetryPeer::logsPath, FakeAnswer::json(200, QJsonObject {}).after(60s));
    const qsizetype sent = uploads().size();
    auto pending = uploader->uploadCurrentLog();
    // The file is read off the main thread first; the timeout runs from the request.
    ASSERT_TRUE(waitUntil([&] { return uploads().size() == sent + 1; }));
    // Advancing before the request was out would use up the 30 s before its timeout had begun, and
    // the wait below would not end.
    clock.advance(30s); // the request's total timeout
    EXPECT_FALSE(QCoro::waitFor(pending));
    EXPECT_TRUE(newLogLines().contains(QStringLiteral("Log upload failed: The request timed out.")));
    ASSERT_EQ(telemetryNames(), QStringList {QStringLiteral("log_upload_error")});
    EXPECT_EQ(telemetry->pending().front().data.value(QStringLiteral("error")).toString(),
        QStringLiteral("The request timed out."));
    EXPECT_FALSE(uploader->isUploading());
}

TEST_F(LogUploaderTest, UnauthorizedUploadRefreshesOnceAndSendsAgain)
{
    // Answers by token: token-1 gets 401, and the token-2 that the refresh stores gets 200.
    service.route("POST", FakeTelemetryPeer::logsPath, [](const FakeRequest& request) {
        if (request.header("Authorization") != "Bearer token-2")
            return FakeAnswer::json(401, QJsonObject {});
        return FakeAnswer::json(200, QJsonObject {{QStringLiteral("id"), QStringLiteral("x")}});
    });
    EXPECT_TRUE(upload());
    EXPECT_EQ(refreshCount, 1);
    ASSERT_EQ(uploads().size(), 2);
    // The repeat carries a body of the same length; an emptied or shortened one would show here.
    EXPECT_EQ(uploads().at(0).body.size(), uploads().at(1).body.size());
    EXPECT_EQ(uploads().at(1).header("Authorization"), "Bearer token-2");
    EXPECT_TRUE(uploader->lastUploadTime());
    EXPECT_EQ(telemetryNames(), QStringList {QStringLiteral("log_upload_success")});
    // An answer with just an id is not a full upload response, so it counts as success without the
    // id line.
    EXPECT_FALSE(newLogLines().contains(QStringLiteral("Log uploaded: id=")));

    // The service refuses the refreshed token too: no third attempt.
    service.clearLog();
    tokens->setAccessToken(QStringLiteral("token-1"));
    // The route refuses token-3 too. The two requests are token-1 and token-3, and refreshCount
    // goes from 1 to 2, so one refresh per upload is the limit.
    AccessTokenRefresh::setShared([this]() -> QCoro::Task<void> {
        ++refreshCount;
        tokens->setAccessToken(QStringLiteral("token-3"));
        co_return;
    });
    // Forced, because the clock has not moved since the successful upload.
    EXPECT_FALSE(upload(true));
    EXPECT_EQ(uploads().size(), 2);
    EXPECT_EQ(refreshCount, 2);
}

TEST_F(LogUploaderTest, TestModeDoesNothing)
{
    qputenv("USE_MOCK_SERVICES", "true");
    // Forced, so that the rate limit cannot be the reason why nothing is sent.
    EXPECT_FALSE(upload(true));
    QCoro::waitFor(uploader->uploadErrorsOnly(true));
    EXPECT_TRUE(uploads().isEmpty());
    EXPECT_TRUE(telemetry->pending().empty());
    EXPECT_FALSE(newLogLines().contains(QStringLiteral("LogUploader")));
}

TEST_F(LogUploaderTest, ErrorLinesSelection)
{
    // Tags are matched by case and with both brackets: [Warn] and [error] drop out, and [WARNING]
    // has to be a tag of its own, since it does not contain [WARN]. The lines come back without
    // their newline.
    EXPECT_EQ(LogUploader::selectErrorLines(QStringLiteral("a [ERROR] x\nb [WARN] y\nc [WARNING] z\nd [Warn] w\ne [error] v\nf\n")),
        (QStringList {QStringLiteral("a [ERROR] x"), QStringLiteral("b [WARN] y"), QStringLiteral("c [WARNING] z")}));
    EXPECT_TRUE(LogUploader::selectErrorLines(QStringLiteral("[INFO] only\n")).isEmpty());
}

TEST_F(LogUploaderTest, PeriodicUploadSendsErrorLinesHourlyUnderTheSharedLimit)
{
    // The loop sleeps an hour before its first attempt, so attempts fall on minutes 60, 120, 180
    // and 240 of this test.
    uploader->startPeriodicErrorUpload();
    clock.advance(10min);
    ASSERT_TRUE(upload()); // a full upload at minute 10
    const int afterFull = uploads().size();
    clock.advance(50min); // minute 60: held back by the full upload, silently
    // Nothing should happen, so there is no condition to wait for; the turns give a wrong upload
    // time to show up. At minute 60 the full upload is just 50 minutes old.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(uploads().size(), afterFull);
    clock.advance(60min); // minute 120
    // Waits for the end of the upload and not just for the request, because the last upload time
    // is checked below.
    ASSERT_TRUE(waitUntil([&] { return uploads().size() == afterFull + 1 && !uploader->isUploading(); }));

    const FakeRequest request = uploads().last();
    const QJsonObject body = request.json().object();
    EXPECT_EQ(body.value(QStringLiteral("session_id")).toString(), QStringLiteral("errors-periodic"));
    EXPECT_FALSE(body.contains(QStringLiteral("run_id")));
    EXPECT_EQ(body.value(QStringLiteral("filename")).toString(), QStringLiteral("murmelo.log"));
    // The selected lines are joined with newlines, with none at the end.
    EXPECT_EQ(body.value(QStringLiteral("content")).toString(),
        QStringLiteral("[t] [WARN] [Auth] slow answer\n[t] [INFO] [App] mentions [WARN] inside\n[t] [ERROR] [Network] failed"));
    EXPECT_EQ(uploader->lastUploadTime(), kWall.addSecs(120 * 60));
    EXPECT_TRUE(newLogLines().contains(QStringLiteral("Uploading 3 error/warning lines")));
    // Only the full upload reported to telemetry.
    EXPECT_EQ(telemetryNames(), QStringList {QStringLiteral("log_upload_success")});

    // A log without warning or error lines sends nothing; a transport
    // failure is logged and leaves the next hour free.
    writeFile(logPath, "[t] [INFO] [App] fine\n");
    // Number of timers waiting on the clock while the loop sleeps. Its return to this value is the
    // sign below that the loop sleeps again.
    const int timers = clock.pendingCount();
    clock.advance(60min);
    // The hour's attempt has read the log and the loop sleeps again: its
    // next hour starts from here.
    ASSERT_TRUE(waitUntil([&] { return !uploader->isUploading() && clock.pendingCount() == timers; }));
    EXPECT_EQ(uploads().size(), afterFull + 1);
    writeFile(logPath, "[t] [ERROR] [App] broken\n");
    service.route("POST", FakeTelemetryPeer::logsPath, FakeAnswer::json(200, QJsonObject {}).after(60s));
    clock.advance(60min);
    // The request must be out before the clock moves on, or its timeout would start too late to be
    // reached by the 30 s.
    ASSERT_TRUE(waitUntil([&] { return uploads().size() == afterFull + 2; }));
    clock.advance(30s);
    ASSERT_TRUE(waitUntil([&] { return !uploader->isUploading(); }));
    EXPECT_TRUE(newLogLines().contains(QStringLiteral("Periodic error upload failed: The request timed out.")));
    // Still minute 120, although the clock stands at 240 minutes and 30 seconds: neither the hour
    // without error lines nor the failed one counts as an upload.
    EXPECT_EQ(uploader->lastUploadTime(), kWall.addSecs(120 * 60));
}

TEST(LogFileReading, KeepsTheLastFiveMillionCharacters)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("log"));

    // Exactly at the limit, so nothing is cut.
    writeFile(path, QByteArray(5'000'000, 'a'));
    EXPECT_EQ(LogUploader::readLogFile(path)->size(), 5'000'000);

    // One character too many: the cut is made at the front, and the b goes.
    writeFile(path, "b" + QByteArray(5'000'000, 'a'));
    const QString cut = *LogUploader::readLogFile(path);
    EXPECT_EQ(cut.size(), 5'000'000);
    EXPECT_FALSE(cut.contains(QLatin1Char('b')));

    // Multi-byte characters: the last 5,000,000 characters, more bytes than that.
    QByteArray wide = "xyz";
    // Together 5,000,003 characters, so x, y and z are dropped. The kept text is 7,500,000 bytes,
    // which a limit counted in bytes would have cut further.
    for (int i = 0; i < 2'500'000; ++i)
        wide += "\xc3\xa9"; // é
    wide += QByteArray(2'500'000, 'a');
    writeFile(path, wide);
    const QString kept = *LogUploader::readLogFile(path);
    EXPECT_EQ(kept.size(), 5'000'000);
    EXPECT_EQ(kept.front(), QChar(0xe9));
    EXPECT_GT(kept.toUtf8().size(), 5'000'000);

    // Combined characters count once: e + combining acute is one character.
    QByteArray combined;
    combined += "q";
    // Each pair is two UTF-16 units but one character. With the q there are 5,000,001 characters,
    // so the q goes and 10,000,000 units remain. Starting with e shows that the cut did not part a
    // letter from its accent.
    for (int i = 0; i < 5'000'000; ++i)
        combined += "e\xcc\x81";
    writeFile(path, combined);
    const QString graphemes = *LogUploader::readLogFile(path);
    EXPECT_EQ(graphemes.size(), 10'000'000);
    EXPECT_EQ(graphemes.front(), QLatin1Char('e'));

    // A file that cannot be found gives an empty optional, not an empty string.
    EXPECT_FALSE(LogUploader::readLogFile(dir.filePath(QStringLiteral("missing"))));
}

} // namespace
