#include "support/DevelopmentPeers.h"

#include "support/FakeAppPeer.h"
#include "support/FakeAuthPeer.h"
#include "support/FakeCommandsPeer.h"
#include "support/FakeFeedbackPeer.h"
#include "support/FakeMetricsPeer.h"
#include "support/FakePendingPeer.h"
#include "support/FakeService.h"
#include "support/FakeSyncPeer.h"
#include "support/FakeTelemetryPeer.h"
#include "support/FakeTranscriptionPeer.h"

namespace {

// The length of a 16-bit PCM WAV file with the canonical 44-byte header.
qint64 wavDurationMs(const QByteArray& wav)
{
    if (wav.size() < 44 || !wav.startsWith("RIFF"))
        return 0;
    const auto byteAt = [&wav](int i) { return quint32(quint8(wav.at(i))); };
    const quint32 rate = byteAt(24) | byteAt(25) << 8 | byteAt(26) << 16 | byteAt(27) << 24;
    const quint32 channels = byteAt(22) | byteAt(23) << 8;
    return rate && channels ? qint64(wav.size() - 44) * 1000 / (qint64(rate) * 2 * channels) : 0;
}

} // namespace

void installDevelopmentPeers(FakeService& service)
{
    // Update check and service version (asked without credentials).
    FakeAppPeer::install(service);
    // Accounts: anonymous device sessions, tokens, browser sign-in pages.
    auto* accounts = new FakeAuthPeer(service, &service);
    FakeTelemetryPeer::install(service);
    const auto accountOf = [accounts](const QString& token) { return accounts->userIdForAccessToken(token); };
    // Live transcription and test dictation: a session that answers with text.
    auto* transcription = new FakeTranscriptionPeer(service, &service);
    // Voice-command presets, usage statistics and feedback. The usage totals
    // count the live sessions served to each account.
    new FakeCommandsPeer(service, &service);
    auto* usage = new FakeMetricsPeer(service, &service, accountOf);
    QObject::connect(transcription, &FakeTranscriptionPeer::sessionServed, usage,
        [usage, accountOf](const FakeTranscriptionPeer::ServedSession& session) {
            if (const auto account = accountOf(session.accessToken))
                usage->recordSession(*account, session.durationMs, session.words);
        });
    FakeFeedbackPeer::install(service);
    // Whole-file transcription and diarization of pending recordings; a file
    // transcribed counts as a session too.
    FakePendingPeer::install(service);
    QObject::connect(&service, &FakeService::requestReceived, usage, [usage](const FakeRequest& request) {
        if (request.method != "POST" || request.path != FakePendingPeer::filePath)
            return;
        const auto account = usage->accountOf(request);
        const auto parts = FakePendingPeer::parseMultipart(request);
        if (!account || !parts.contains(QStringLiteral("file")))
            return;
        usage->recordSession(*account, wavDurationMs(parts.value(QStringLiteral("file")).data),
            FakePendingPeer::defaultText.split(QLatin1Char(' ')).size());
    });
    // Encrypted history sync: the wrapped key and the opaque items per account.
    new FakeSyncPeer(service, &service, accountOf);
}
