/*
 * Sends each message to standard output and syslog on the calling thread, and hands the full file
 * line through a mutex-guarded queue to one writer thread. That thread pops a line, releases the
 * lock and does the disk work, so callers wait only for the queue. The file path, descriptor and
 * rotation counter have no lock: the constructors set them up before the writer starts, and
 * afterwards the writer's path through writeLine changes descriptor and counter. Destruction lets
 * the writer drain the queue, joins it, and only then closes the file. The free functions at the
 * end add the caller's source location and use the shared instance.
 */
#include "Services/Logging/LoggingService.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTextBoundaryFinder>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// The service reports its own file problems through here instead of log(), which would queue
// another write to the very file that failed. Flushing after each line makes it appear at once
// even when standard output is a pipe.
void printOut(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    std::fprintf(stdout, "%s\n", bytes.constData());
    std::fflush(stdout);
}

// Warnings go out as LOG_NOTICE, one step below LOG_WARNING, so a syslog filter set to "warning
// and above" shows only the errors.
int syslogPriority(LoggingService::Level level)
{
    switch (level) {
    case LoggingService::Level::debug: return LOG_DEBUG;
    case LoggingService::Level::info: return LOG_INFO;
    case LoggingService::Level::warning: return LOG_NOTICE;
    case LoggingService::Level::error: return LOG_ERR;
    }
    return LOG_INFO;
}

// Shared by every instance because openlog sets state for the whole process.
std::once_flag g_syslogOpened;

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

// log() puts this text in square brackets, and LogUploader::selectErrorLines looks for exactly
// "[ERROR]" and "[WARN]". Renaming either label here would silently drop those lines from the
// hourly upload.
QString LoggingService::label(Level level)
{
    switch (level) {
    case Level::debug: return QStringLiteral("DEBUG");
    case Level::info: return QStringLiteral("INFO");
    case Level::warning: return QStringLiteral("WARN");
    case Level::error: return QStringLiteral("ERROR");
    }
    return {};
}

QString LoggingService::emoji(Level level)
{
    switch (level) {
    case Level::debug: return QString::fromUtf8("\U0001F50D");
    case Level::info: return QString::fromUtf8("\u2139\uFE0F");
    case Level::warning: return QString::fromUtf8("\u26A0\uFE0F");
    case Level::error: return QString::fromUtf8("\u274C");
    }
    return {};
}

QString LoggingService::formatTime(const QDateTime& time)
{
    return time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

// A relative XDG_STATE_HOME is ignored like an unset one, so the log never depends on the working
// directory. With it unset and the home /home/u, the result is
// /home/u/.local/state/Murmelo/murmelo.log.
QString LoggingService::defaultLogFilePath()
{
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty() || !QDir::isAbsolutePath(state)) {
        const QString home = QDir::homePath();
        if (home.isEmpty())
            return {};
        state = home + QStringLiteral("/.local/state");
    }
    return state + QStringLiteral("/Murmelo/murmelo.log");
}

LoggingService& LoggingService::shared()
{
    // The instance is never deleted, so code that logs during static destruction still finds a
    // live object. Its destructor therefore never drains the queue, which is why the exit handler
    // below has to flush.
    static LoggingService* instance = [] {
        auto* service = new LoggingService();
        // Lines queued just before a normal exit still reach the file.
        std::atexit([] { LoggingService::shared().flush(); });
        return service;
    }();
    return *instance;
}

// If the folder cannot be made, m_filePath stays unset: messages still reach standard output and
// syslog, and writeLine discards the file copy.
LoggingService::LoggingService()
{
    const QString path = defaultLogFilePath();
    if (path.isEmpty()) {
        printOut(QStringLiteral("[LoggingService] Failed to get Library directory"));
    } else {
        const QString folder = QFileInfo(path).absolutePath();
        if (!QDir().mkpath(folder)) {
            printOut(QStringLiteral("[LoggingService] Failed to setup log file: cannot create ") + folder);
        } else {
            QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
            setUp(path, true);
        }
    }
    // Started last, so the writer sees the finished path and descriptor without a lock.
    m_writer = std::thread([this] { writerLoop(); });
}

LoggingService::LoggingService(const QString& filePath, bool useSyslog)
    : m_useSyslog(useSyslog)
{
    if (!filePath.isEmpty())
        setUp(filePath, true);
    // Needed even without a path: something must empty the queue, or flush() would wait forever
    // after the first message.
    m_writer = std::thread([this] { writerLoop(); });
}

LoggingService::~LoggingService()
{
    {
        // Set under the mutex so that the change cannot fall between the writer's test of its
        // condition and its going to sleep, where the notification would be lost.
        std::lock_guard lock(m_queueMutex);
        m_stopping = true;
    }
    m_queueCondition.notify_all();
    if (m_writer.joinable())
        m_writer.join();
    closeHandle();
}

// Rotation comes before opening because it replaces the file, and a descriptor opened earlier
// would still point at the old one. When the banner cannot be written, m_filePath stays set and
// m_fd is -1, so writeLine tries to open the file again for each later line.
void LoggingService::setUp(const QString& filePath, bool writeBanner)
{
    m_filePath = filePath;
    checkRotation();
    if (!writeBanner)
        return;
    const QString rule(80, QLatin1Char('='));
    const QString banner = rule + QStringLiteral("\nMurmelo Log - Started at ") + formatTime(QDateTime::currentDateTime())
        + QStringLiteral("\nLog file: ") + filePath + QLatin1Char('\n') + rule + QLatin1Char('\n');
    QString error;
    if (!reopen(&error) || !writeAll(banner.toUtf8(), &error)) {
        printOut(QStringLiteral("[LoggingService] Failed to setup log file: ") + error);
        closeHandle();
        return;
    }
    printOut(QStringLiteral("[LoggingService] Log file: ") + filePath);
}

// A path here does not mean the file could be opened; it is absent only when no usable path was
// set up.
std::optional<QString> LoggingService::logFilePath() const
{
    return m_filePath;
}

void LoggingService::log(const QString& message, Level level, const QString& category, const char* file,
                         const char* function, int line)
{
    // Taken on the calling thread, so a line carries the time of the call, not of the write. File
    // order is the order of queueing, so lines from two threads may have slightly swapped times.
    const QString time = formatTime(QDateTime::currentDateTime());
    const QString fileName = QFileInfo(QString::fromUtf8(file ? file : "")).fileName();
    const QString head = QLatin1Char('[') + time + QStringLiteral("] [") + label(level) + QStringLiteral("] [") + category
        + QStringLiteral("] ");
    const QString systemText = head + message;
    // Gives, for example, "[time] [INFO] [Net] [a.cpp:12] C::m - connected".
    const QString fileLine = head + QLatin1Char('[') + fileName + QLatin1Char(':') + QString::number(line)
        + QStringLiteral("] ") + QString::fromUtf8(function ? function : "") + QStringLiteral(" - ") + message;

    printOut(emoji(level) + QStringLiteral(" [") + category + QStringLiteral("] ") + message);
    if (m_useSyslog) {
        // openlog keeps the pointer to the name, so it must outlive the call, as a string literal
        // does. The "%s" below keeps percent signs in a message from being read as format
        // directives.
        std::call_once(g_syslogOpened, [] { ::openlog("murmelo", LOG_PID, LOG_USER); });
        ::syslog(syslogPriority(level), "%s", systemText.toUtf8().constData());
    }
    {
        std::lock_guard lock(m_queueMutex);
        m_queue.push_back((fileLine + QLatin1Char('\n')).toUtf8());
    }
    m_queueCondition.notify_one();
}

// An empty queue is not enough, since the last line may be popped but still on its way to disk;
// m_busy covers that gap. Must not be called on the writer thread, where m_busy could never clear
// during the wait.
void LoggingService::flush()
{
    std::unique_lock lock(m_queueMutex);
    m_idleCondition.wait(lock, [this] { return m_queue.empty() && !m_busy; });
}

void LoggingService::writerLoop()
{
    std::unique_lock lock(m_queueMutex);
    for (;;) {
        m_queueCondition.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        // The stop flag counts only once the queue is empty, so lines queued before destruction
        // are still written.
        if (m_queue.empty()) {
            if (m_stopping)
                return;
            continue;
        }
        QByteArray bytes = std::move(m_queue.front());
        m_queue.pop_front();
        m_busy = true;
        // The lock is released for the disk work so that log() can go on queueing; m_busy stands
        // for the line in flight.
        lock.unlock();
        writeLine(bytes);
        lock.lock();
        m_busy = false;
        if (m_queue.empty())
            m_idleCondition.notify_all();
    }
}

void LoggingService::closeHandle()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

// Without a path this succeeds and leaves m_fd at -1, so callers must test m_fd before writing.
// O_APPEND puts each write at the current end of the file, O_CLOEXEC closes the descriptor in
// programs the process executes, and mode 0600 matters only when the file is created. error must
// not be null.
bool LoggingService::reopen(QString* error)
{
    closeHandle();
    if (!m_filePath)
        return true;
    const QByteArray path = QFile::encodeName(*m_filePath);
    const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = errnoText(errno);
        return false;
    }
    m_fd = fd;
    return true;
}

// Needs an open m_fd. write may take only part of the data: if it accepts 60 of 100 bytes, the
// next round sends the other 40 from offset 60. An interrupted call is simply repeated.
bool LoggingService::writeAll(const QByteArray& bytes, QString* error)
{
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(m_fd, data, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *error = errnoText(errno);
            return false;
        }
        data += n;
        left -= n;
    }
    return true;
}

void LoggingService::writeLine(const QByteArray& bytes)
{
    if (!m_filePath)
        return;
    // Counting up before the test makes the 500th call run the check, ahead of writing its own
    // line, and the count then restarts at 0.
    if (++m_writesSinceRotationCheck >= rotationCheckInterval) {
        m_writesSinceRotationCheck = 0;
        checkRotation();
        QString ignored;
        // A rotation leaves the old descriptor on the replaced file, so the path must be opened
        // anew. The error can be ignored because a failure leaves m_fd at -1 and the next step
        // tries again.
        reopen(&ignored);
    }
    QString error;
    if (m_fd < 0 && !reopen(&error)) {
        // fall through to the retry below
    } else if (m_fd >= 0 && writeAll(bytes, &error)) {
        return;
    }
    printOut(QStringLiteral("[LoggingService] Write failed, attempting reopen: ") + error);
    closeHandle();
    // One retry on a freshly opened file; if that fails too, this line is given up so that the
    // queue keeps moving.
    if (!reopen(&error)) {
        printOut(QStringLiteral("[LoggingService] Reopen also failed, dropping log line: ") + error);
        return;
    }
    if (m_fd < 0 || !writeAll(bytes, &error))
        printOut(QStringLiteral("[LoggingService] Reopen also failed, dropping log line: ") + error);
}

// A file of exactly 5,000,000 bytes stays; one byte more triggers the rotation. The file is
// replaced, not edited, so a descriptor opened earlier must be reopened afterwards. Each failure
// returns with the existing log left in place.
void LoggingService::checkRotation()
{
    if (!m_filePath)
        return;
    const QFileInfo info(*m_filePath);
    if (!info.exists())
        return;
    const qint64 size = info.size();
    if (size <= rotationThresholdBytes)
        return;

    QFile file(*m_filePath);
    if (!file.open(QIODevice::ReadOnly)) {
        printOut(QStringLiteral("[LoggingService] Rotation failed: ") + file.errorString());
        return;
    }
    const QByteArray bytes = file.readAll();
    file.close();

    // Decoded leniently: a torn or invalid sequence (a crash mid-write, a
    // foreign byte) becomes U+FFFD instead of blocking the rotation forever.
    const QString text = QString::fromUtf8(bytes);

    // The last 2,000,000 user-perceived characters.
    qsizetype start = 0;
    {
        // Walks back from the end by grapheme cluster so that the cut never splits a combined
        // character. With a limit of 2, "abcd" goes from position 4 to 3 to 2 and keeps "cd".
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
        finder.toEnd();
        qsizetype counted = 0;
        while (counted < rotationKeepCharacters && finder.toPreviousBoundary() >= 0)
            ++counted;
        // Running out of boundaries before the limit means the text is shorter than that, so all
        // of it is taken.
        start = counted < rotationKeepCharacters ? 0 : finder.position();
    }
    QString kept = text.mid(start);
    // The cut usually lands inside a line, so everything up to the first newline goes: "ne
    // one\nline two\n" becomes "line two\n". Text without a newline is kept whole.
    const qsizetype newline = kept.indexOf(QLatin1Char('\n'));
    if (newline >= 0)
        kept = kept.mid(newline + 1);

    const QString marker = QLatin1Char('[') + formatTime(QDateTime::currentDateTime())
        + QStringLiteral("] [INFO] [LoggingService] === LOG ROTATED (was ") + QString::number(size)
        + QStringLiteral(" bytes, kept last ~") + QString::number(rotationKeepCharacters) + QStringLiteral(") ===");

    // Writes to a temporary file that takes the log's place only on commit, so a crash midway
    // leaves the old log intact.
    QSaveFile out(*m_filePath);
    if (!out.open(QIODevice::WriteOnly)) {
        printOut(QStringLiteral("[LoggingService] Rotation failed: ") + out.errorString());
        return;
    }
    out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // The results of these writes need no checks of their own: QSaveFile remembers a write error
    // and commit() then fails.
    out.write(marker.toUtf8());
    out.write("\n");
    out.write(kept.toUtf8());
    if (!out.commit()) {
        printOut(QStringLiteral("[LoggingService] Rotation failed: ") + out.errorString());
        return;
    }
    printOut(QStringLiteral("[LoggingService] Rotated: ") + QString::number(size) + QStringLiteral(" → ~")
             + QString::number(rotationKeepCharacters) + QStringLiteral(" bytes"));
}

// Works in two passes: the first finds where the name ends, the second splits the text before it
// into scopes. "QCoro::Task<void> ns::C::m(int)" ends at the "(" after m; the blank throws away
// "QCoro" and "Task", leaving ns, C and m, and the last two give "C::m".
QString LoggingService::readableFunctionName(const char* functionName)
{
    const QString full = QString::fromUtf8(functionName ? functionName : "");
    const qsizetype size = full.size();
    const auto identifierChar = [](QChar c) { return c.isLetterOrNumber() || c == QLatin1Char('_'); };
    // Matches "operator" only as a whole word, so names such as "myoperator" or "operators" are
    // treated as ordinary ones.
    const auto operatorAt = [&](qsizetype i) {
        return full.mid(i, 8) == QLatin1String("operator") && (i == 0 || !identifierChar(full[i - 1]))
            && (i + 8 >= size || !identifierChar(full[i + 8]));
    };

    // The qualified name ends at the first "(" outside template arguments:
    // the parameter list. A coroutine's body reads "void C::m(C::m()::_Z….Frame*)"
    // and a lambda's "C::m()::<lambda()>", so both end up at "C::m". An
    // operator's name is taken whole ("operator()", "operator<", "operator bool").
    qsizetype nameEnd = size;
    qsizetype operatorStart = -1;
    // Keeps a "(" inside template arguments from ending the name, as in "std::function<void(int)>
    // C::m()".
    int depth = 0;
    for (qsizetype i = 0; i < size; ++i) {
        if (depth == 0 && operatorAt(i)) {
            operatorStart = i;
            qsizetype j = i + 8;
            // The first "()" belongs to the operator's name, so it is stepped over before looking
            // for the parameter list: in "C::operator()(int)" the name runs from 3 to 13.
            if (full.mid(j, 2) == QLatin1String("()"))
                j += 2;
            while (j < size && full[j] != QLatin1Char('('))
                ++j;
            nameEnd = j;
            break;
        }
        const QChar c = full[i];
        if (c == QLatin1Char('<')) {
            ++depth;
        } else if (c == QLatin1Char('>') && depth > 0) {
            --depth;
        } else if (c == QLatin1Char('(') && depth == 0) {
            nameEnd = i;
            break;
        }
    }

    // The scopes: split at "::" outside template arguments, which are left
    // out; the return type is the text before the last blank outside them
    // ("QCoro::Task<void> C::m").
    QStringList parts;
    QString current;
    depth = 0;
    // Stopping before an operator keeps its own "<" from counting as a template bracket and the
    // blank in "operator bool" from clearing the scopes.
    const qsizetype scopeEnd = operatorStart >= 0 ? operatorStart : nameEnd;
    for (qsizetype i = 0; i < scopeEnd; ++i) {
        const QChar c = full[i];
        if (c == QLatin1Char('<')) {
            ++depth;
        } else if (c == QLatin1Char('>') && depth > 0) {
            --depth;
        } else if (depth > 0) {
            continue;
        } else if (c == QLatin1Char(':') && full.mid(i, 2) == QLatin1String("::")) {
            parts << current;
            current.clear();
            ++i;
        } else if (c == QLatin1Char(' ')) {
            parts.clear();
            current.clear();
        } else {
            current += c;
        }
    }
    parts << current;
    if (operatorStart >= 0)
        parts << full.mid(operatorStart, nameEnd - operatorStart).trimmed();
    parts.removeAll(QStringLiteral("{anonymous}"));
    // Splitting "C::" ahead of an operator leaves an empty last part, which would otherwise show
    // up as an extra "::".
    parts.removeAll(QString());
    if (parts.size() > 2)
        parts = parts.mid(parts.size() - 2);
    return parts.join(QStringLiteral("::"));
}

void appLog(const QString& message, LoggingService::Level level, const QString& category, std::source_location location)
{
    // Held in a local because log() receives only a pointer into it; log() copies the text into
    // the line it queues.
    const QByteArray function = LoggingService::readableFunctionName(location.function_name()).toUtf8();
    LoggingService::shared().log(
        message, level, category, location.file_name(), function.constData(), int(location.line()));
}

// This and the three functions below must pass location on: appLog's default argument would
// otherwise record the line inside the wrapper instead of the caller's.
void logDebug(const QString& message, const QString& category, std::source_location location)
{
    appLog(message, LoggingService::Level::debug, category, location);
}

void logInfo(const QString& message, const QString& category, std::source_location location)
{
    appLog(message, LoggingService::Level::info, category, location);
}

void logWarning(const QString& message, const QString& category, std::source_location location)
{
    appLog(message, LoggingService::Level::warning, category, location);
}

void logError(const QString& message, const QString& category, std::source_location location)
{
    appLog(message, LoggingService::Level::error, category, location);
}
