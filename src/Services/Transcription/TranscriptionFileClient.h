#pragma once

#include "Services/Network/HttpTransport.h"
#include "Services/Transcription/TranscriptionFileResponses.h"

#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>

class PcmSource;
class TokenStorageProtocol;

// What the client itself raises.
class TranscriptionFileClientError : public std::exception {
public:
    enum class Kind {
        serverError,
        notAuthenticated,
        invalidURL,
        invalidResponse,
        decodingFailed,
        fileReadFailed,
        audioNotAvailable,
        unsupportedLanguage,
    };

    explicit TranscriptionFileClientError(Kind kind, int status = 0, std::optional<QString> message = std::nullopt);

    Kind kind() const { return m_kind; }
    int status() const { return m_status; }
    const std::optional<QString>& message() const { return m_message; }
    QString errorDescription() const;
    const char* what() const noexcept override { return m_what.c_str(); }

private:
    Kind m_kind;
    int m_status;
    std::optional<QString> m_message;
    std::string m_what;
};

// The request got no HTTP answer (time-out, no connection, TLS failure).
class TranscriptionTransportError : public std::exception {
public:
    TranscriptionTransportError(HttpTransportError error, const QString& description);
    HttpTransportError error() const { return m_error; }
    QString errorDescription() const { return m_description; }
    const char* what() const noexcept override { return m_what.c_str(); }

private:
    HttpTransportError m_error;
    QString m_description;
    std::string m_what;
};

// A transcription result without words.
class TranscriptionEmptyResultError : public std::exception {
public:
    static QString description() { return QStringLiteral("STT returned 0 words — no speech detected in audio"); }
    const char* what() const noexcept override { return "STT returned 0 words — no speech detected in audio"; }
};

// Plain text of any exception the transcription roads may raise.
QString transcriptionErrorDescription(const std::exception& error);

// The service's whole-file transcription and diarization endpoints. Uploads
// send a pending recording's PCM (mixed with its system audio for
// diarization) in a WAV container as a multipart/form-data body that is read
// from the files block by block while it is sent (the GUI thread never reads
// them, the audio is never whole in memory). A 401 answer gets one token refresh and one retry;
// a refresh the service refuses (a new sign-in is needed) fails with notAuthenticated;
// any other status but 200 is a serverError. Nothing is logged on failure.
// Lives on the main thread.
class TranscriptionFileClient : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds getTimeout {30'000};
    static constexpr std::chrono::milliseconds postTimeout {300'000};
    static inline const QByteArray platformHeaderValue = QByteArrayLiteral("macOS");

    // baseUrl: the API base ("https://host/api/v1"); the server environment's by default.
    explicit TranscriptionFileClient(std::shared_ptr<TokenStorageProtocol> tokenStorage = nullptr,
        BaseUrlProvider baseUrl = {}, QObject* parent = nullptr);
    ~TranscriptionFileClient() override;

    static TranscriptionFileClient& shared();

    QCoro::Task<std::optional<DiarizationPollResponse>> pollDiarization(QString taskId);
    QCoro::Task<std::optional<DiarizationPollResponse>> recoverDiarizationByRecordingId(QString clientRecordingId);
    QCoro::Task<DiarizeResponse> diarizeRecord(QString audioId, QString language);
    QCoro::Task<TranscriptionFileResponse> retranscribeRecord(
        QString audioId, QString language, QString purpose, std::optional<QString> clientRecordingId);
    QCoro::Task<TranscriptionFileResponse> transcribeFile(
        QString filePath, QString language, QString purpose, std::optional<QString> clientRecordingId);

    static QByteArray buildMultipartBody(const QString& boundary, const QString& language, const QString& filename,
        const QString& mimeType, const QByteArray& fileData, const std::optional<QString>& purpose,
        const std::optional<QString>& clientRecordingId);
    // The body above in its three parts: the bytes before the file's, the file
    // (its bytes read from source while sending) and the closing boundary.
    static QByteArray multipartHead(const QString& boundary, const QString& language, const QString& filename,
        const QString& mimeType, const std::optional<QString>& purpose,
        const std::optional<QString>& clientRecordingId);
    static QByteArray multipartTail(const QString& boundary);
    static HttpBodyDevice multipartBodyDevice(QByteArray head, std::shared_ptr<PcmSource> source, QByteArray tail,
        qint64 blockBytes = 256 * 1024);
    static std::optional<QString> parseServerErrorMessage(const QByteArray& body);
    static std::optional<QString> mimeTypeForFile(const QString& filePath);
    // "auto" or a code of the supported languages.
    static bool isSupportedLanguage(const QString& language);

private:
    QCoro::Task<HttpResponse> send(HttpRequest request);
    QCoro::Task<std::optional<DiarizationPollResponse>> getPoll(QString path);
    QCoro::Task<TranscriptionFileResponse> uploadFile(QString language, QString filename, QString mimeType,
        QByteArray filePrefix, std::shared_ptr<PcmSource> fileSource, std::optional<QString> purpose,
        std::optional<QString> clientRecordingId);
    static void throwUnlessOk(const HttpResponse& response);

    std::shared_ptr<TokenStorageProtocol> m_tokenStorage;
    HttpTransport* m_transport;
};
