/*
 * Answers uploads with a fixed transcription or a one-speaker diarization, and takes multipart
 * bodies apart. The upload handlers use parseMultipart() themselves, to check for the file and to
 * echo the language, and tests can call it on logged requests.
 */
#include "support/FakePendingPeer.h"

#include "support/FakeService.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUuid>

namespace FakePendingPeer {

namespace {

// Falls back to "en" when the part is missing or the body does not parse at all.
QString languageOf(const FakeRequest& request)
{
    const auto parts = parseMultipart(request);
    return parts.contains(QStringLiteral("language")) ? QString::fromUtf8(parts.value(QStringLiteral("language")).data)
                                                      : QStringLiteral("en");
}

} // namespace

void install(FakeService& service)
{
    service.route("POST", filePath, [](const FakeRequest& request) {
        if (!parseMultipart(request).contains(QStringLiteral("file")))
            return FakeAnswer::json(422, QJsonObject {{QStringLiteral("detail"), QStringLiteral("file required")}});
        return FakeAnswer::json(200,
            QJsonObject {
                {QStringLiteral("transcription_id"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
                {QStringLiteral("text"), defaultText},
                {QStringLiteral("language_detected"), languageOf(request)},
                {QStringLiteral("word_count"), 5},
            });
    });
    // Unlike the file route, this one answers 200 without checking that a file was sent.
    service.route("POST", diarizePath, [](const FakeRequest& request) {
        const QJsonObject segment {
            {QStringLiteral("speaker_id"), QStringLiteral("spk_0")},
            {QStringLiteral("speaker_label"), QStringLiteral("Speaker 1")},
            {QStringLiteral("text"), defaultText},
            {QStringLiteral("start"), 0.0},
            {QStringLiteral("end"), 2.5},
            {QStringLiteral("start_formatted"), QStringLiteral("00:00")},
            {QStringLiteral("end_formatted"), QStringLiteral("00:02")},
        };
        return FakeAnswer::json(200,
            QJsonObject {
                {QStringLiteral("segments"), QJsonArray {segment}},
                {QStringLiteral("speaker_count"), 1},
                {QStringLiteral("processed_text"), defaultText},
                {QStringLiteral("plain_text"), defaultText},
                {QStringLiteral("stt_provider"), QStringLiteral("fake")},
                {QStringLiteral("language_detected"), languageOf(request)},
                {QStringLiteral("total_words"), 5},
            });
    });
    const QJsonObject notFound {{QStringLiteral("detail"), QStringLiteral("not found")}};
    // A one-answer sequence repeats, so each GET below these prefixes gets the 404 until a test
    // scripts something more specific.
    service.routePrefix("GET", diarizationPrefix, {FakeAnswer::json(404, notFound)});
    service.routePrefix("GET", recordingPrefix, {FakeAnswer::json(404, notFound)});
}

// Walks from delimiter to delimiter; at the top of the loop "at" points to the start of one.
QMap<QString, Part> parseMultipart(const FakeRequest& request)
{
    QMap<QString, Part> parts;
    static const QRegularExpression boundaryPattern(QStringLiteral("boundary=([^;]+)"));
    const auto match = boundaryPattern.match(QString::fromLatin1(request.header("Content-Type")));
    if (!match.hasMatch())
        return parts;
    const QByteArray delimiter = "--" + match.captured(1).toLatin1();
    const QByteArray& body = request.body;
    qsizetype at = body.indexOf(delimiter);
    while (at >= 0) {
        at += delimiter.size();
        // Two dashes after the delimiter mark the end of the body.
        if (body.mid(at, 2) == "--")
            break;
        at += 2; // CRLF
        const qsizetype headerEnd = body.indexOf("\r\n\r\n", at);
        // The CRLF before a delimiter belongs to the delimiter, so searching for both together
        // keeps it out of the part's data.
        const qsizetype next = body.indexOf(QByteArray("\r\n" + delimiter), at);
        // One truncated part voids the whole result, so callers never see half a body.
        if (headerEnd < 0 || next < 0)
            return {};
        Part part;
        QString name;
        for (const QByteArray& line : body.mid(at, headerEnd - at).split('\n')) {
            const QByteArray trimmed = line.trimmed();
            // Only the comparison is lower-cased; the value keeps its case. 13 is the length of
            // "content-type:".
            if (trimmed.toLower().startsWith("content-type:"))
                part.contentType = trimmed.mid(13).trimmed();
            static const QRegularExpression namePattern(QStringLiteral("name=\"([^\"]*)\""));
            static const QRegularExpression filePattern(QStringLiteral("filename=\"([^\"]*)\""));
            const QString text = QString::fromUtf8(trimmed);
            if (text.startsWith(QLatin1String("Content-Disposition"))) {
                // This pattern would also match inside filename="...", so it relies on name coming
                // first in the line.
                name = namePattern.match(text).captured(1);
                part.filename = filePattern.match(text).captured(1);
            }
        }
        // Skips the four bytes of the blank line: with headerEnd 60 and next 70, the data is the 6
        // bytes from 64 to 69.
        part.data = body.mid(headerEnd + 4, next - headerEnd - 4);
        // A repeated name replaces the earlier part.
        parts.insert(name, part);
        // Steps over the CRLF, back onto a delimiter.
        at = next + 2;
    }
    return parts;
}

} // namespace FakePendingPeer
