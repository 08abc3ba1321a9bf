/*
 * Runs xdg-open as a child process and turns the way it ends into a verdict. A failed start, the
 * child's exit and a timer each set the same event in a shared Outcome. The coroutine wakes on the
 * first of them and reads the flags to tell which it was.
 */
#include "Platform/Desktop/WebBrowserOpener.h"

#include "Async/AsyncEvent.h"
#include "Async/Clock.h"

#include <QProcess>

#include <memory>

namespace WebBrowserOpener {

namespace {

// Held by shared_ptr in both process handlers and the timer, so a child that exits after the
// verdict still writes to live memory.
struct Outcome {
    AsyncEvent decided;
    bool failedToStart = false;
    bool exited = false;
    bool succeeded = false;
};

} // namespace

bool opens(const QUrl& url)
{
    const QString scheme = url.scheme();
    return url.isValid()
        && (scheme == QLatin1String("https") || scheme == QLatin1String("http") || scheme == QLatin1String("mailto"));
}

QCoro::Task<Verdict> open(QUrl url)
{
    if (!opens(url))
        co_return Verdict::failed;

    // Not parented: a process still running when the verdict is taken keeps
    // its object until it exits.
    auto* process = new QProcess;
    process->setProgram(QStringLiteral("xdg-open"));
    process->setArguments({url.toString(QUrl::FullyEncoded)});
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    auto outcome = std::make_shared<Outcome>();
    // Other errors are left to finished, which follows a crash but not a failed start, so a single
    // handler settles each run. Connected before start(), which can report the failure at once.
    QObject::connect(process, &QProcess::errorOccurred, process, [process, outcome](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        outcome->failedToStart = true;
        outcome->decided.set();
        process->deleteLater();
    });
    QObject::connect(
        process, &QProcess::finished, process, [process, outcome](int exitCode, QProcess::ExitStatus status) {
            outcome->exited = true;
            outcome->succeeded = status == QProcess::NormalExit && exitCode == 0;
            outcome->decided.set();
            process->deleteLater();
        });
    const quint64 verdict = Clock::shared().schedule(verdictWait, nullptr, [outcome] { outcome->decided.set(); });
    process->start();
    co_await outcome->decided;
    Clock::shared().cancelScheduled(verdict);

    // With neither flag set, only the timer can have ended the wait.
    if (outcome->failedToStart)
        co_return Verdict::failed;
    if (!outcome->exited)
        co_return Verdict::undecided;
    co_return outcome->succeeded ? Verdict::opened : Verdict::failed;
}

} // namespace WebBrowserOpener
