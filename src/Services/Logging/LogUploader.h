#pragma once

#include "Async/TaskHandle.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class HttpTransport;
#include "Services/Telemetry/TelemetryService.h"
class TokenStorageProtocol;

// Sends the application's log file to the service ("/telemetry/logs"): the
// whole file when a recording run fails or the application quits, and every
// hour only its warning and error lines. Both kinds share one upload-at-a-time
// guard and one rate limit of an hour between successful uploads. Lives on
// the main thread; the guards are checked and set before the first wait.
class LogUploader : public QObject {
    Q_OBJECT
public:
    struct Config {
        QString apiBaseURL; // no trailing slash
        static Config production();
    };

    using LogFilePathProvider = std::function<std::optional<QString>()>;

    static constexpr std::chrono::seconds minUploadInterval {3600};
    static constexpr qint64 maxLogSize = 5'000'000;
    static constexpr std::chrono::milliseconds requestTimeout {30'000};
    static inline const QString periodicSessionId = QStringLiteral("errors-periodic");

    // A null storage means the environment's default token storage; an absent
    // config means production.
    explicit LogUploader(std::shared_ptr<TokenStorageProtocol> tokenStorage = nullptr,
                         std::optional<Config> config = std::nullopt, QObject* parent = nullptr);
    ~LogUploader() override;

    static LogUploader& shared();

    // Uploads the whole log file. True only when the service accepted it.
    // force skips the rate limit (not the one-at-a-time guard).
    QCoro::Task<bool> uploadCurrentLog(std::optional<QString> runId = std::nullopt,
                                       std::optional<QString> sessionId = std::nullopt, bool force = false);
    // Uploads the warning and error lines; silent about every reason not to.
    QCoro::Task<void> uploadErrorsOnly(bool force = false);
    // Starts a loop that tries uploadErrorsOnly every hour (the first after an hour).
    void startPeriodicErrorUpload();
    // Ends every loop started above (each stops at its current sleep).
    void stopPeriodicErrorUpload();
    size_t periodicUploadLoopCount() const { return m_periodicTasks.size(); }

    bool isUploading() const { return m_isUploading; }
    std::optional<QDateTime> lastUploadTime() const { return m_lastUploadTime; }

    // Where the log file is (default: the logging service's file).
    void setLogFilePathProvider(LogFilePathProvider provider);
    // Where the outcome events go (default: the shared telemetry service).
    void setTelemetry(TelemetryService* telemetry) { m_telemetry = telemetry; }

    // The file's text, or nothing when it cannot be read or is not UTF-8. A
    // text over 5,000,000 bytes keeps only its last 5,000,000 characters
    // (grapheme clusters).
    static std::optional<QString> readLogFile(const QString& path);
    // The lines that hold "[ERROR]", "[WARN]" or "[WARNING]" (exact case).
    static QStringList selectErrorLines(const QString& text);

    // The log read and prepared for sending on a worker thread, so that the
    // main thread goes on meanwhile; the caller resumes on its own thread.
    struct PreparedLog {
        QString text; // readLogFile's text (errorLinesOnly: the selected lines, joined)
        qint64 utf8Size; // of text
        qsizetype lineCount; // selected lines (errorLinesOnly), else 0
    };
    static QCoro::Task<std::optional<PreparedLog>> prepareLogInBackground(QString path, bool errorLinesOnly);

private:
    static std::optional<PreparedLog> prepareLog(const QString& path, bool errorLinesOnly);
    struct UploadOutcome {
        enum Kind { Accepted, Rejected, Failed } kind = Rejected;
        QString description; // of a failure
    };

    bool isRateLimited() const;
    QCoro::Task<UploadOutcome> uploadLogContent(QString content, std::optional<QString> runId,
                                                std::optional<QString> sessionId, QString accessToken);
    QByteArray requestBody(const QString& content, const std::optional<QString>& runId,
                           const std::optional<QString>& sessionId) const;
    TelemetryService& telemetry() const;

    Config m_config;
    std::shared_ptr<TokenStorageProtocol> m_tokenStorage;
    bool m_isUploading = false;
    std::optional<QDateTime> m_lastUploadTime;
    LogFilePathProvider m_logFilePath;
    QPointer<TelemetryService> m_telemetry;
    HttpTransport* m_transport;
    std::vector<TaskHandle> m_periodicTasks;
};
