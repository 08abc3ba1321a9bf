#pragma once

#include <QString>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <thread>

// The process-wide log. Every message goes three ways: a short line on
// standard output, a line in the system log (syslog), and a full line in the
// log file $XDG_STATE_HOME/Murmelo/murmelo.log, which is kept below a size
// limit by rotation. File writes run on a worker thread in order; callers never
// wait for them. There is no level filter.
//
// Never pass secrets or personal content (tokens, codes, e-mail addresses,
// dictated text) in a message: the file is uploaded. Log lengths and counts.
class LoggingService {
public:
    enum class Level { debug, info, warning, error };

    static QString label(Level level);
    static QString emoji(Level level);

    static constexpr qint64 rotationThresholdBytes = 5'000'000;
    static constexpr qsizetype rotationKeepCharacters = 2'000'000;
    static constexpr int rotationCheckInterval = 500;

    static LoggingService& shared();

    // A service writing to filePath (tests); an empty path logs to standard
    // output and syslog only. The folder must exist.
    explicit LoggingService(const QString& filePath, bool useSyslog = true);
    ~LoggingService();

    LoggingService(const LoggingService&) = delete;
    LoggingService& operator=(const LoggingService&) = delete;

    void log(const QString& message, Level level, const QString& category, const char* file,
             const char* function, int line);

    std::optional<QString> logFilePath() const;

    // Waits until every queued file write has been done (tests, shut-down).
    void flush();

    // The rotation check, run at start and on every 500th write. Public for
    // tests; call only while no write is queued.
    void checkRotation();

    // The default log file path ($XDG_STATE_HOME/Murmelo/murmelo.log).
    static QString defaultLogFilePath();

    // Formats a time as "yyyy-MM-dd HH:mm:ss.SSS" in local time.
    static QString formatTime(const QDateTime& time);

    // "Class::method" (or "function") from a compiler's full function name as
    // std::source_location gives it: without return type, parameters, template
    // arguments, namespaces, and the frame a coroutine's body runs in. A
    // lambda is named after the function it is written in.
    static QString readableFunctionName(const char* functionName);

private:
    LoggingService(); // the shared instance: creates the folder, rotates, writes the banner

    void setUp(const QString& filePath, bool writeBanner);
    void writerLoop();
    void writeLine(const QByteArray& bytes);
    bool reopen(QString* error);
    bool writeAll(const QByteArray& bytes, QString* error);
    void closeHandle();

    std::optional<QString> m_filePath;
    bool m_useSyslog = true;
    int m_fd = -1;
    int m_writesSinceRotationCheck = 0;

    std::mutex m_queueMutex;
    std::condition_variable m_queueCondition;
    std::condition_variable m_idleCondition;
    std::deque<QByteArray> m_queue;
    bool m_busy = false;
    bool m_stopping = false;
    std::thread m_writer;
};

void appLog(const QString& message, LoggingService::Level level, const QString& category,
            std::source_location location = std::source_location::current());
void logDebug(const QString& message, const QString& category,
              std::source_location location = std::source_location::current());
void logInfo(const QString& message, const QString& category,
             std::source_location location = std::source_location::current());
void logWarning(const QString& message, const QString& category,
                std::source_location location = std::source_location::current());
void logError(const QString& message, const QString& category,
              std::source_location location = std::source_location::current());
