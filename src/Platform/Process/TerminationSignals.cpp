/*
 * Turns termination signals into received() emissions by way of a pipe. The constructor opens the
 * pipe, publishes its write end in an atomic shared with the handler, installs the handler and
 * watches the read end on the event loop; uninstall() takes this down again. The atomic also marks
 * that an instance is active, so a second one stays uninstalled.
 */
#include "Platform/Process/TerminationSignals.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

// The header spells the numbers out; the build stops where the platform's differ.
static_assert(TerminationSignals::handledSignals[0] == SIGTERM && TerminationSignals::handledSignals[1] == SIGINT
    && TerminationSignals::handledSignals[2] == SIGHUP);

namespace {

// The pipe's write end as the handler sees it; -1 while nothing listens.
std::atomic<int> signalWriteEnd {-1};
// A handler must not wait for a lock that the thread it interrupted may hold.
static_assert(std::atomic<int>::is_always_lock_free);

struct sigaction previousActions[TerminationSignals::handledSignals.size()];

extern "C" void writeSignalNumber(int number)
{
    // The write may change errno while the interrupted code has yet to look at its own.
    const int saved = errno;
    const int fd = signalWriteEnd.load();
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(number);
        // A full pipe already holds a request to end: dropping this one loses nothing.
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = saved;
}

} // namespace

TerminationSignals::TerminationSignals(QObject* parent)
    : QObject(parent)
{
    if (signalWriteEnd.load() >= 0)
        return;
    int ends[2];
    // Non-blocking lets the handler return at once on a full pipe and lets readPipe() stop at an
    // empty one; close-on-exec keeps both ends out of programs started later.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_readEnd = ends[0];
    // Published before any handler is installed, so the first signal already finds the pipe.
    signalWriteEnd.store(ends[1]);

    struct sigaction action {};
    action.sa_handler = writeSignalNumber;
    sigemptyset(&action.sa_mask);
    // Slow system calls that a signal interrupts are resumed where possible instead of failing
    // with EINTR.
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < handledSignals.size(); ++i) {
        // A hang-up or interrupt that the starting shell ignores ("nohup",
        // a background job) stays ignored, as in every terminal program.
        if (handledSignals[i] != SIGTERM && ::sigaction(handledSignals[i], nullptr, &previousActions[i]) == 0
            && previousActions[i].sa_handler == SIG_IGN)
            continue;
        if (::sigaction(handledSignals[i], &action, &previousActions[i]) != 0) {
            // Only the signals before the failing one were touched: a failure at index 2 puts back
            // 0 and 1.
            for (size_t j = 0; j < i; ++j)
                ::sigaction(handledSignals[j], &previousActions[j], nullptr);
            ::close(signalWriteEnd.exchange(-1));
            ::close(m_readEnd);
            m_readEnd = -1;
            return;
        }
    }
    m_notifier = new QSocketNotifier(m_readEnd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignals::readPipe);
}

TerminationSignals::~TerminationSignals()
{
    uninstall();
}

void TerminationSignals::uninstall()
{
    if (!m_notifier)
        return;
    // The old handling returns before the pipe closes. A signal skipped as ignored has its
    // ignoring action saved too, so restoring it changes nothing.
    for (size_t i = 0; i < handledSignals.size(); ++i)
        ::sigaction(handledSignals[i], &previousActions[i], nullptr);
    ::close(signalWriteEnd.exchange(-1));
    delete m_notifier;
    m_notifier = nullptr;
    ::close(m_readEnd);
    m_readEnd = -1;
}

void TerminationSignals::readPipe()
{
    unsigned char numbers[64];
    ssize_t count;
    // Several signals may have gathered behind one wake-up, so the pipe is read until it is empty,
    // when read() returns -1.
    while ((count = ::read(m_readEnd, numbers, sizeof numbers)) > 0) {
        for (ssize_t i = 0; i < count; ++i)
            emit received(numbers[i]);
    }
}
