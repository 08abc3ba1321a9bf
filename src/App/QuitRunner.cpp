/*
 * Holds the application's quit back until a list of asynchronous jobs has ended or a time limit
 * has passed. Jobs are collected first; the event filter then catches the quit event, starts run()
 * in a task and swallows the event. When run() returns, the phase moves to done and a second quit
 * is issued, which the filter lets through. Termination signals and the user's confirmed quit both
 * call QCoreApplication::quit() and so enter by the same filter.
 */
#include "App/QuitRunner.h"

#include "Async/AsyncEvent.h"
#include "Async/Clock.h"
#include "Platform/Process/TerminationSignals.h"
#include "Services/Auth/AuthService.h"
#include "Services/Auth/KeychainTokenStorage.h"
#include "Services/Logging/LoggingService.h"
#include "UI/PageLeaveGuard.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>

#include <exception>
#include <memory>

QuitRunner::QuitRunner(std::chrono::milliseconds bound, QObject* parent)
    : QObject(parent)
    , m_bound(bound)
{
}

void QuitRunner::addJob(Job job)
{
    // An empty function would throw when called, so it is dropped here.
    if (job)
        m_jobs.push_back(std::move(job));
}

QuitRunner::Job QuitRunner::storedTokensJob()
{
    return []() -> QCoro::Task<void> {
        // Another job (the log upload, the telemetry flush) may renew the token
        // meanwhile: its answer is waited for as well.
        do {
            // The order matters: an answer must have arrived before its write can be flushed. The
            // flush itself suspends, so a request begun meanwhile sends the loop round again.
            co_await AuthService::tokenRequestsEnded();
            co_await KeychainTokenStorage::flushPendingWrites();
        } while (AuthService::tokenRequestsInFlight() > 0);
    };
}

QCoro::Task<void> QuitRunner::run()
{
    // Taking the list leaves nothing for a second run() to repeat.
    std::vector<Job> jobs = std::move(m_jobs);
    m_jobs.clear();
    if (jobs.empty())
        co_return;

    // Held by shared pointer because a job that outlasts the bound still counts down after run()
    // has returned.
    struct Shared {
        AsyncEvent over;
        size_t remaining = 0;
    };
    auto shared = std::make_shared<Shared>();
    // Set in full before the first start, so a job that ends early cannot bring the count to zero
    // while others are unstarted.
    shared->remaining = jobs.size();
    const quint64 timer = Clock::shared().schedule(m_bound, nullptr, [shared] { shared->over.set(); });
    for (Job& job : jobs) {
        TaskHandle::start([shared, job = std::move(job)](CancellationToken) -> QCoro::Task<void> {
            try {
                co_await job();
            } catch (const std::exception& error) {
                qWarning("[QuitRunner] A quit job failed: %s", error.what());
            } catch (...) {
                qWarning("[QuitRunner] A quit job failed");
            }
            // Failed jobs count too. With two jobs ending at 200 ms and 5 s and a bound of 3 s,
            // the count goes from 2 to 1 and the timer ends the wait.
            if (--shared->remaining == 0)
                shared->over.set();
        });
    }
    co_await shared->over;
    Clock::shared().cancelScheduled(timer);
}

void QuitRunner::interceptQuit(QCoreApplication& app)
{
    app.installEventFilter(this);
    // The session ending may end the process without a quit of ours.
#if QT_CONFIG(sessionmanager)
    if (auto* gui = qobject_cast<QGuiApplication*>(&app))
        connect(gui, &QGuiApplication::commitDataRequest, this, [] { PageLeaveGuard::keepAllUnsavedEdits(); });
#endif
    connect(&app, &QCoreApplication::aboutToQuit, this, [] { PageLeaveGuard::keepAllUnsavedEdits(); });
}

void QuitRunner::quitAskingFirst()
{
    PageLeaveGuard::confirmLeavingAll(PageLeaveGuard::Road::quitting, [] { QCoreApplication::quit(); });
}

bool QuitRunner::quitOnTerminationSignals()
{
    if (findChild<TerminationSignals*>())
        return true;
    auto* watcher = new TerminationSignals(this);
    if (!watcher->isInstalled()) {
        // Otherwise findChild() would find it on the next call and report success.
        delete watcher;
        return false;
    }
    connect(watcher, &TerminationSignals::received, this, [](int number) {
        logInfo(QStringLiteral("Signal %1 received, quitting").arg(number), QStringLiteral("App"));
        QCoreApplication::quit();
    });
    return true;
}

bool QuitRunner::eventFilter(QObject* watched, QEvent* event)
{
    // A filter on the application object also sees other objects' events.
    if (event->type() != QEvent::Quit || watched != QCoreApplication::instance())
        return QObject::eventFilter(watched, event);
    switch (m_phase) {
    case Phase::done: return false;
    case Phase::running: return true;
    case Phase::idle: break;
    }
    m_phase = Phase::running;
    // Nobody can be asked on this road (a termination signal, the session
    // ending): an edit still unsaved is kept, as the question's default does.
    PageLeaveGuard::keepAllUnsavedEdits();
    QPointer<QuitRunner> self(this);
    m_quitTask = TaskHandle::start([self](CancellationToken) -> QCoro::Task<void> {
        if (self)
            co_await self->run();
        // Must precede quit(), or the filter would swallow that event as well.
        if (self)
            self->m_phase = Phase::done;
        QCoreApplication::quit();
    });
    return true;
}
