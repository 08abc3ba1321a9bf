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

void installDevelopmentPeers(FakeService& service)
{
    // Update check and service version (asked without credentials).
    FakeAppPeer::install(service);
    // Accounts: anonymous device sessions, tokens, browser sign-in pages.
    auto* accounts = new FakeAuthPeer(service, &service);
    FakeTelemetryPeer::install(service);
    // Live transcription and test dictation: a session that answers with text.
    new FakeTranscriptionPeer(service, &service);
    // Voice-command presets, usage statistics and feedback.
    new FakeCommandsPeer(service, &service);
    new FakeMetricsPeer(service, &service);
    FakeFeedbackPeer::install(service);
    // Whole-file transcription and diarization of pending recordings.
    FakePendingPeer::install(service);
    // Encrypted history sync: the wrapped key and the opaque items per account.
    new FakeSyncPeer(
        service, &service, [accounts](const QString& token) { return accounts->userIdForAccessToken(token); });
}
