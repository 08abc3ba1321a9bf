// murmelo-idlecheck: whether the application sleeps when nothing on screen
// moves. It starts the real program in UI-testing mode against the test
// peer (served from this process), walks the road a new user takes (the
// onboarding with its test dictation, the main window and the settings opened
// and closed, the floating pill switched off), then counts the main thread's
// voluntary context switches (its wake-ups) and CPU time from /proc over a
// quiet period, and ends the program with SIGTERM.
//
// The program runs on the display of this tool's environment: under an X
// server when DISPLAY is set (QT_QPA_PLATFORM=xcb), otherwise offscreen. With
// the test servers' environment (tests/support/test-servers.sh: PULSE_SERVER,
// MURMELO_TEST_MIC_FIFO) the test dictation hears speech-like sound.
// Exit status 0 when the budget holds (at most 1 wake-up a second on average
// and 0.1 % of a core), 1 when it does not, 2 when the road could not be run.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

#include "Platform/Desktop/SingleInstance.h"
#include "support/AudioTestSupport.h"
#include "support/DevelopmentPeers.h"
#include "support/FakeService.h"

namespace {

QTextStream& out()
{
    static QTextStream stream(stdout);
    return stream;
}

// Serves the test peer while time passes.
void spin(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
}

template <typename Condition> bool spinUntil(Condition condition, int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > ms)
            return false;
        spin(20);
    }
    return true;
}

// Speech-like sound for the test microphone, paced in real time. Only waits
// without the test servers' microphone pipe (MURMELO_TEST_MIC_FIFO).
void speak(int ms)
{
    if (!AudioTestSupport::speakInto(qgetenv("MURMELO_TEST_MIC_FIFO"), ms, spin))
        spin(ms);
}

struct ThreadSample {
    qint64 voluntarySwitches = 0;
    qint64 involuntarySwitches = 0;
    qint64 cpuTicks = 0; // user + system
};

// The counters of one thread of a process, or of the whole process (tid 0).
std::optional<ThreadSample> sample(qint64 pid, qint64 tid)
{
    const QString base = tid ? QStringLiteral("/proc/%1/task/%2/").arg(pid).arg(tid) : QStringLiteral("/proc/%1/").arg(pid);
    ThreadSample result;
    QFile status(base + QStringLiteral("status"));
    if (!status.open(QIODevice::ReadOnly))
        return std::nullopt;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("voluntary_ctxt_switches:"))
            result.voluntarySwitches = line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
        else if (line.startsWith("nonvoluntary_ctxt_switches:"))
            result.involuntarySwitches = line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
    }
    QFile stat(base + QStringLiteral("stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray text = stat.readAll();
    // The fields after the command name, which may hold spaces, in brackets.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return std::nullopt;
    result.cpuTicks = fields[11].toLongLong() + fields[12].toLongLong(); // utime, stime
    return result;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Measures how often the idle application wakes up."));
    parser.addHelpOption();
    const QCommandLineOption programOption(QStringLiteral("program"), QStringLiteral("The murmelo program."),
        QStringLiteral("path"), QCoreApplication::applicationDirPath() + QStringLiteral("/../../src/murmelo"));
    const QCommandLineOption secondsOption(
        QStringLiteral("seconds"), QStringLiteral("Length of the quiet period."), QStringLiteral("n"), QStringLiteral("30"));
    const QCommandLineOption keepOption(QStringLiteral("keep"), QStringLiteral("Keep the program's home folder."));
    parser.addOptions({programOption, secondsOption, keepOption});
    parser.process(app);
    const QString program = parser.value(programOption);
    const int seconds = std::max(1, parser.value(secondsOption).toInt());
    if (!QFile::exists(program)) {
        out() << "no program at " << program << Qt::endl;
        return 2;
    }

    FakeService service;
    if (!service.start()) {
        out() << "the test peer did not start: " << service.errorString() << Qt::endl;
        return 2;
    }
    installDevelopmentPeers(service);

    QTemporaryDir home;
    home.setAutoRemove(!parser.isSet(keepOption));
    const auto child = [&home](const QString& relative) -> QString { return home.path() + QLatin1Char('/') + relative; };
    QDir().mkpath(child(QStringLiteral("run")));
    QFile::setPermissions(child(QStringLiteral("run")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), child(QStringLiteral(".config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), child(QStringLiteral(".local/share")));
    env.insert(QStringLiteral("XDG_STATE_HOME"), child(QStringLiteral(".local/state")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), child(QStringLiteral(".cache")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), child(QStringLiteral("run")));
    env.insert(QStringLiteral("MURMELO_SERVER_HOST"), service.host());
    env.insert(QStringLiteral("SSL_CERT_FILE"), service.caFilePath());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"),
        env.contains(QStringLiteral("DISPLAY")) ? QStringLiteral("xcb") : QStringLiteral("offscreen"));
    env.remove(QStringLiteral("DESKTOP_STARTUP_ID"));
    env.remove(QStringLiteral("XDG_ACTIVATION_TOKEN"));

    QProcess murmelo;
    murmelo.setProcessEnvironment(env);
    murmelo.setProcessChannelMode(QProcess::MergedChannels);
    murmelo.setStandardOutputFile(child(QStringLiteral("murmelo.out")));
    murmelo.start(program, {QStringLiteral("--uitesting")});
    if (!murmelo.waitForStarted()) {
        out() << "the program did not start" << Qt::endl;
        return 2;
    }
    const qint64 pid = murmelo.processId();
    const QString logPath = child(QStringLiteral(".local/state/Murmelo/murmelo.log"));
    const auto log = [&logPath] {
        QFile file(logPath);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    const auto output = [&child] {
        QFile file(child(QStringLiteral("murmelo.out")));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    out() << "platform " << env.value(QStringLiteral("QT_QPA_PLATFORM")) << ", program pid " << pid << Qt::endl;
    if (!spinUntil([&] { return log().contains(QStringLiteral("Murmelo launched")); }, 30000)) {
        out() << "the program did not get ready" << Qt::endl;
        murmelo.kill();
        return 2;
    }
    // The fallback that sets a UI-testing run up comes 3 s after launch.
    spin(4000);

    // The running program takes its steps as links from a second start.
    SingleInstance socket(child(QStringLiteral("run/murmelo.socket")));
    const auto step = [&](const QString& action, int settleMs) {
        out() << "  " << action << Qt::endl;
        if (!socket.forward({QStringLiteral("open murmelo://test/") + action}))
            out() << "    (not delivered)" << Qt::endl;
        spin(settleMs);
    };
    out() << "the road:" << Qt::endl;
    step(QStringLiteral("onboarding"), 1500);
    for (int page = 0; page < 4; ++page)
        step(QStringLiteral("onboarding-next"), 1200);
    step(QStringLiteral("dictation-start"), 500);
    speak(2500);
    step(QStringLiteral("dictation-stop"), 2500);
    step(QStringLiteral("onboarding-next"), 1200);
    step(QStringLiteral("onboarding-finish"), 2000);
    step(QStringLiteral("open-main"), 2500);
    step(QStringLiteral("open-settings"), 2500);
    step(QStringLiteral("close-windows"), 1500);
    step(QStringLiteral("open-main"), 2000);
    step(QStringLiteral("close-windows"), 1500);
    step(QStringLiteral("pill-off"), 3000);
    if (murmelo.state() != QProcess::Running) {
        out() << "the program ended on the road" << Qt::endl;
        return 2;
    }

    const std::optional<ThreadSample> mainBefore = sample(pid, pid);
    const std::optional<ThreadSample> processBefore = sample(pid, 0);
    QElapsedTimer quiet;
    quiet.start();
    spin(seconds * 1000);
    const std::optional<ThreadSample> mainAfter = sample(pid, pid);
    const std::optional<ThreadSample> processAfter = sample(pid, 0);
    const double elapsed = quiet.elapsed() / 1000.0;
    if (!mainBefore || !mainAfter || !processBefore || !processAfter) {
        out() << "/proc could not be read for pid " << pid << Qt::endl;
        return 2;
    }
    const double ticks = double(sysconf(_SC_CLK_TCK));
    const double wakeups = (mainAfter->voluntarySwitches - mainBefore->voluntarySwitches) / elapsed;
    const double mainCpu = 100.0 * (mainAfter->cpuTicks - mainBefore->cpuTicks) / ticks / elapsed;
    const double processCpu = 100.0 * (processAfter->cpuTicks - processBefore->cpuTicks) / ticks / elapsed;
    out() << QStringLiteral("over %1 s with every window closed and the pill off:").arg(elapsed, 0, 'f', 1) << Qt::endl;
    out() << QStringLiteral("  main thread: %1 wake-ups a second (%2 voluntary, %3 involuntary switches), %4 % of a core")
                 .arg(wakeups, 0, 'f', 2)
                 .arg(mainAfter->voluntarySwitches - mainBefore->voluntarySwitches)
                 .arg(mainAfter->involuntarySwitches - mainBefore->involuntarySwitches)
                 .arg(mainCpu, 0, 'f', 3)
          << Qt::endl;
    out() << QStringLiteral("  whole process: %1 % of a core").arg(processCpu, 0, 'f', 3) << Qt::endl;

    // The program quits as the desktop asks it at log-out.
    murmelo.terminate();
    const bool ended = spinUntil([&] { return murmelo.state() == QProcess::NotRunning; }, 10000);
    if (!ended) {
        murmelo.kill();
        murmelo.waitForFinished(3000);
    }
    out() << "SIGTERM: " << (ended ? QStringLiteral("ended with status %1").arg(murmelo.exitCode()) : QStringLiteral("did not end"))
          << (log().contains(QStringLiteral("Signal 15 received")) ? ", through the quit" : ", without the quit")
          << (output().contains(QStringLiteral("Murmelo terminated")) ? ", its work ran" : ", its work did not run")
          << Qt::endl;

    const bool withinBudget = wakeups <= 1.0 && mainCpu <= 0.1;
    out() << (withinBudget ? "within" : "over") << " the budget (at most 1 wake-up a second and 0.1 % of a core)" << Qt::endl;
    if (parser.isSet(keepOption))
        out() << "home folder kept: " << home.path() << Qt::endl;
    return withinBudget ? 0 : 1;
}
