/*
 * These tests run LoggingService against real files and read the bytes back, covering the banner
 * and line layout, level labels, readable function names and size-based rotation. Fixture tests
 * write a log file in a temporary directory, while two tests go through the process-wide shared()
 * instance and its own file. The order is always to log, then flush or destroy the service, and
 * only then read, because the checks look at the file and not at the service.
 */
#include "Services/Logging/LoggingService.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <QCoro/QCoroTask>

namespace {

QByteArray readAll(const QString& path)
{
    // A file that cannot be opened reads as empty, so a missing file and an empty one look the
    // same here; use QFile::exists where that matters.
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    // A failed assertion leaves only this helper, so the calling test carries on. gtest also
    // requires the function to return void for it.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Lines of "line NNNNNN xxxx...\n" adding up to exactly size bytes.
QByteArray logOfSize(qint64 size)
{
    QByteArray out;
    out.reserve(size);
    int n = 0;
    // Padding the number to six digits gives each of these lines the same 101 bytes.
    while (out.size() + 100 <= size)
        out += QByteArray("line ") + QByteArray::number(n++).rightJustified(6, '0') + ' ' + QByteArray(88, 'x') + '\n';
    // The filler line makes up the rest. For 5,000,000, 49,504 lines take 4,999,904 bytes, leaving
    // 96: 95 'y' and a newline.
    out += QByteArray(size - out.size() - 1, 'y') + '\n';
    return out;
}

// The marker has no file, line or function part, unlike the lines written through log(). %1 takes
// the size before the cut, in plain digits.
const QString kRotatedMarker = "^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] \\[INFO\\] \\[LoggingService\\] "
                               "=== LOG ROTATED \\(was %1 bytes, kept last ~2000000\\) ===$";

} // namespace

class LoggingServiceTest : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so no log file carries over from one to the next.
    QTemporaryDir dir;
    QString path() const { return dir.path() + "/murmelo.log"; }
};

TEST_F(LoggingServiceTest, NewFileStartsWithOneBannerThenLinesInTheFileFormat)
{
    {
        LoggingService service(path(), false);
        // The directory is expected to be cut from the source path, while "run()" keeps its
        // parentheses: log() writes the function name as given.
        service.log("[Comp] first\nsecond", LoggingService::Level::warning, "Recording", "/src/a/b/File.cpp", "run()", 42);
        service.log("dbg", LoggingService::Level::debug, "App", "x.cpp", "f", 1);
        service.flush();
    }
    const QStringList lines = QString::fromUtf8(readAll(path())).split('\n');
    // Guards the indexes below: four banner lines, then two for the first message and one for the
    // second.
    ASSERT_GE(lines.size(), 7);
    EXPECT_EQ(lines[0], QString(80, '='));
    EXPECT_TRUE(lines[1].startsWith("Murmelo Log - Started at "));
    EXPECT_EQ(lines[2], "Log file: " + path());
    EXPECT_EQ(lines[3], QString(80, '='));
    const QRegularExpression line(
        "^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] \\[WARN\\] \\[Recording\\] \\[File\\.cpp:42\\] run\\(\\) - \\[Comp\\] first$");
    EXPECT_TRUE(line.match(lines[4]).hasMatch()) << lines[4].toStdString();
    EXPECT_EQ(lines[5], "second"); // continuation lines carry no prefix
    EXPECT_TRUE(lines[6].contains("[DEBUG] [App] [x.cpp:1] f - dbg"));

    // A second launch appends one banner to the existing content.
    { LoggingService again(path(), false); }
    EXPECT_EQ(QString::fromUtf8(readAll(path())).count("Murmelo Log - Started at "), 2);
}

TEST_F(LoggingServiceTest, LabelsAndAppLogSourcePosition)
{
    EXPECT_EQ(LoggingService::label(LoggingService::Level::warning), "WARN");
    EXPECT_EQ(LoggingService::label(LoggingService::Level::error), "ERROR");
    EXPECT_EQ(LoggingService::emoji(LoggingService::Level::error), QString::fromUtf8("\u274C"));
    // appLog goes to the shared file under XDG_STATE_HOME and names the caller.
    const int line = __LINE__ + 1;
    logInfo("[Test] hello", "Tests");
    // The logInfo call has to stay directly below the __LINE__ statement. A line put between them
    // shifts the call and the position check fails.
    LoggingService::shared().flush();
    const auto shared = LoggingService::shared().logFilePath();
    ASSERT_TRUE(shared.has_value());
    EXPECT_TRUE(shared->endsWith("/state/Murmelo/murmelo.log")) << shared->toStdString();
    const QString content = QString::fromUtf8(readAll(*shared));
    // Searches the whole content because other tests in the same process may write to the shared
    // file too.
    EXPECT_TRUE(content.contains(QString("[INFO] [Tests] [LoggingServiceTest.cpp:%1] ").arg(line))) << content.toStdString();
}

TEST(LoggingFunctionName, ReadableClassAndMethod)
{
    // Return type, parameters and template arguments go, and at most the last two name parts stay,
    // so ns::C<X>::f becomes C::f while n2::co3 keeps its namespace. Lambdas take the name of the
    // function around them. The operator rows check that '<' in operator< is not taken for a
    // template bracket, and that names merely containing "operator" are treated as ordinary ones.
    const struct {
        const char* raw;
        const char* readable;
    } cases[] = {
        {"void MurmeloApp::start()", "MurmeloApp::start"},
        {"QCoro::Task<void> LogUploader::uploadCurrentLog(std::optional<QString>, bool)",
            "LogUploader::uploadCurrentLog"},
        {"static void ns::C<X>::f() [with X = int]", "C::f"},
        {"const QString& Foo::name() const", "Foo::name"},
        {"int main()", "main"},
        {"main()::<lambda()>", "main"},
        {"ns::C<int>::lam()::<lambda(int)>", "C::lam"},
        // Coroutine bodies and coroutine lambdas as GCC names them.
        {"void MurmeloApp::checkSession(MurmeloApp::checkSession()::_ZN10MurmeloApp12checkSessionEv.Frame*)",
            "MurmeloApp::checkSession"},
        {"void "
         "{anonymous}::A::co({anonymous}::A::co(std::function<void(int)>)::_ZN12_GLOBAL__N_11A2coESt8functionIFviEE."
         "Frame*)",
            "A::co"},
        {"void "
         "{anonymous}::A::f()::<lambda(int)>::operator()({anonymous}::A::f()::<lambda(int)>::_ZZN12_GLOBAL__N_"
         "11A1fEvENKUliE_clEi.Frame*)",
            "A::f"},
        {"void n2::co3(co3(int)::_ZN2n23co3Ei.Frame*)", "n2::co3"},
        {"bool {anonymous}::A::operator<(const {anonymous}::A&) const", "A::operator<"},
        {"void A::operator()()", "A::operator()"},
        {"A::operator bool() const", "A::operator bool"},
        {"void Pool::cooperator_task(int)", "Pool::cooperator_task"},
        {"std::map<int, int> Store::operator_map<std::pair<int, int> >() const", "Store::operator_map"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LoggingService::readableFunctionName(c.raw), QString::fromUtf8(c.readable)) << c.raw;
}

namespace {

struct CoroutineLogger {
    QCoro::Task<void> run()
    {
        // Awaiting a task makes run() a coroutine, so logInfo is called from a coroutine body,
        // whose compiler-given name is the long form seen in the table above.
        co_await QCoro::Task<void>([]() -> QCoro::Task<void> { co_return; }());
        logInfo("[Test] from a coroutine", "Tests");
    }
};

} // namespace

TEST(LoggingFunctionName, CoroutineCallerIsNamedReadably)
{
    CoroutineLogger logger;
    QCoro::waitFor(logger.run());
    LoggingService::shared().flush();
    const QString content = QString::fromUtf8(readAll(*LoggingService::shared().logFilePath()));
    // The content ends in a newline, so section -1 is empty and -2 is the last full line. Nothing
    // else may log to the shared file in between.
    const QString line = content.section('\n', -2, -2);
    EXPECT_TRUE(line.endsWith("] CoroutineLogger::run - [Test] from a coroutine")) << line.toStdString();
}

TEST_F(LoggingServiceTest, RotationThresholdAndKeptTail)
{
    // The limit itself is still allowed: 5,000,000 bytes stay, one more byte rotates.
    struct Case {
        qint64 size;
        bool rotates;
    } cases[] = {{5'000'000, false}, {5'000'001, true}};
    for (const auto& c : cases) {
        const QByteArray original = logOfSize(c.size);
        ASSERT_EQ(original.size(), c.size);
        writeFile(path(), original);
        LoggingService service(path(), false); // start-up runs the check before the banner
        service.flush();
        const QByteArray after = readAll(path());
        // Only the start is compared, since the banner is appended after the old content.
        if (!c.rotates) {
            EXPECT_TRUE(after.startsWith(original)) << c.size;
            continue;
        }
        const QList<QByteArray> lines = after.split('\n');
        EXPECT_TRUE(QRegularExpression(kRotatedMarker.arg(c.size)).match(QString::fromUtf8(lines[0])).hasMatch())
            << lines[0].toStdString();
        // First kept line is complete, and the kept part is a suffix of the original.
        EXPECT_TRUE(lines[1].startsWith("line ")) << lines[1].left(40).toStdString();
        // The marker line has only short runs of '=', so the first run of 80 is the banner. The
        // kept part lies between the marker's newline and that point.
        const qsizetype bannerAt = after.indexOf(QByteArray(80, '='));
        const QByteArray kept = after.mid(lines[0].size() + 1, bannerAt - lines[0].size() - 1);
        EXPECT_TRUE(original.endsWith(kept));
        EXPECT_LE(kept.size(), 2'000'000);
        // Dropping the cut-off first line costs at most one 101-byte line, well within the 200
        // allowed.
        EXPECT_GT(kept.size(), 2'000'000 - 200);
    }
}

TEST_F(LoggingServiceTest, RotationWithoutNewlineInTailAndWithInvalidUtf8)
{
    // No newline in the last 2,000,000 characters: the tail is kept whole.
    writeFile(path(), QByteArray("head\n") + QByteArray(5'000'000, 'z'));
    {
        // No flush here: the test relies on the service having written everything by the time it
        // is destroyed.
        LoggingService service(path(), false);
    }
    QByteArray after = readAll(path());
    QList<QByteArray> lines = after.split('\n');
    EXPECT_EQ(lines[1].left(2'000'001), QByteArray(2'000'000, 'z') + '='); // the banner follows

    // A torn multi-byte sequence and a stray invalid byte must not block rotation.
    QByteArray bad = logOfSize(5'000'100);
    // Byte 10 is the last digit of the first line's number, far ahead of the kept tail. The torn
    // sequence sits inside the tail, so both parts are covered.
    bad[10] = char(0xff);
    // Swapping the final newline for two bytes gives 5,000,100 - 1 + 2 = 5,000,101, the size
    // expected in the marker.
    bad.chop(1);
    bad += "\xe2\x82"; // torn "€" at the very end
    writeFile(path(), bad);
    {
        LoggingService service(path(), false);
    }
    after = readAll(path());
    EXPECT_TRUE(after.contains("=== LOG ROTATED (was 5000101 bytes"));
    EXPECT_LT(after.size(), 2'100'000);
    lines = after.split('\n');
    EXPECT_TRUE(lines[1].startsWith("line "));
}

TEST_F(LoggingServiceTest, EveryFiveHundredthWriteChecksSizeAndRecreatesDeletedFile)
{
    // The write count starts with this service, and the banner must not count: 10 + 489 lines make
    // 499, so "fresh" is the 500th.
    LoggingService service(path(), false);
    for (int i = 0; i < 10; ++i)
        service.log("before", LoggingService::Level::info, "T", "f.cpp", "f", 1);
    service.flush();
    ASSERT_TRUE(QFile::remove(path()));
    // Lines keep going into the deleted file until the 500th write reopens.
    for (int i = 10; i < 499; ++i)
        service.log("lost", LoggingService::Level::info, "T", "f.cpp", "f", 1);
    // Pushes the lost lines out to the deleted file before the check that no new one has appeared.
    service.flush();
    EXPECT_FALSE(QFile::exists(path()));
    service.log("fresh", LoggingService::Level::info, "T", "f.cpp", "f", 1);
    service.flush();
    const QByteArray content = readAll(path());
    EXPECT_FALSE(content.contains("Murmelo Log")); // no banner on the new file
    EXPECT_TRUE(content.endsWith("f - fresh\n"));
    // A single line shows that the check runs before the write: the 500th line itself already
    // lands in the new file.
    EXPECT_EQ(content.count('\n'), 1);

    // A file grown past the limit between checks is cut at the next 500th write.
    writeFile(path(), logOfSize(5'200'000));
    for (int i = 0; i < 500; ++i)
        service.log("after", LoggingService::Level::info, "T", "f.cpp", "f", 1);
    service.flush();
    // The generated log starts with "line ", so a leading bracket means the rotation marker was
    // put in front.
    EXPECT_TRUE(readAll(path()).startsWith("["));
    EXPECT_LT(QFileInfo(path()).size(), 2'100'000);
}
