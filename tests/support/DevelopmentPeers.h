#pragma once

class FakeService;

// Every peer of the development service on `service`: the application's
// version, accounts, telemetry, live transcription, voice commands, usage,
// feedback, whole-file transcription and the encrypted history sync.
void installDevelopmentPeers(FakeService& service);
