#pragma once

// The transcription HTTP endpoints of the test peer under /api/v1:
// "/transcription/file" and "/transcription/diarize" answer 200 with a short
// result, "/transcription/diarization/<task>" and
// "/transcription/recording/<id>/diarization" answer 404 (nothing known).
// Tests script other answers with route(); FakeService keeps the raw bodies,
// which parseMultipart() takes apart.

#include <QByteArray>
#include <QMap>
#include <QString>

class FakeService;
struct FakeRequest;

namespace FakePendingPeer {

inline const QString filePath = QStringLiteral("/api/v1/transcription/file");
inline const QString diarizePath = QStringLiteral("/api/v1/transcription/diarize");
inline const QString diarizationPrefix = QStringLiteral("/api/v1/transcription/diarization/");
inline const QString recordingPrefix = QStringLiteral("/api/v1/transcription/recording/");
inline const QString defaultText = QStringLiteral("Recovered dictation from the service");

void install(FakeService& service);

struct Part {
    QString filename; // empty when the part has none
    QByteArray contentType;
    QByteArray data;
};
// Parts by name, in a multipart/form-data body with the request's boundary;
// empty when the body does not parse.
QMap<QString, Part> parseMultipart(const FakeRequest& request);

} // namespace FakePendingPeer
