#include "Platform/Desktop/WebBrowserOpener.h"

#include "Async/AsyncEvent.h"
#include "Async/Clock.h"
#include "Services/Logging/LoggingService.h"

#include <QProcess>

#include <memory>

namespace WebBrowserOpener {

namespace {

const QString category = QStringLiteral("Desktop");

struct Outcome {
    AsyncEvent decided;
    bool failedToStart = false;
    bool exited = false;
    bool succeeded = false;
    int exitCode = 0;
};

} // namespace

QCoro::Task<bool> open(QUrl url)
{
    if (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http"))
        co_return false;

    // Not parented: a process still running when the verdict is taken keeps
    // its object until it exits.
    auto* process = new QProcess;
    process->setProgram(QStringLiteral("xdg-open"));
    process->setArguments({url.toString(QUrl::FullyEncoded)});
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    auto outcome = std::make_shared<Outcome>();
    QObject::connect(process, &QProcess::errorOccurred, process, [process, outcome](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        outcome->failedToStart = true;
        outcome->decided.set();
        process->deleteLater();
    });
    QObject::connect(process, &QProcess::finished, process,
        [process, outcome](int exitCode, QProcess::ExitStatus status) {
            outcome->exited = true;
            outcome->exitCode = exitCode;
            outcome->succeeded = status == QProcess::NormalExit && exitCode == 0;
            outcome->decided.set();
            process->deleteLater();
        });
    const quint64 verdict = Clock::shared().schedule(verdictWait, nullptr, [outcome] { outcome->decided.set(); });
    process->start();
    co_await outcome->decided;
    Clock::shared().cancelScheduled(verdict);

    if (outcome->failedToStart) {
        logWarning(QStringLiteral("No desktop opener (xdg-open) could be started"), category);
        co_return false;
    }
    if (!outcome->exited) {
        logInfo(QStringLiteral("Desktop opener still running after %1s; taken as opened").arg(verdictWait.count()),
            category);
        co_return true;
    }
    if (!outcome->succeeded) {
        logWarning(QStringLiteral("Desktop opener failed (exit status %1)").arg(outcome->exitCode), category);
        co_return false;
    }
    co_return true;
}

} // namespace WebBrowserOpener
