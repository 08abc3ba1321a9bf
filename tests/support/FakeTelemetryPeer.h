#pragma once

#include <QString>

class FakeService;

// The telemetry endpoints of the test peer under /api/v1: "/telemetry/logs"
// answers 200 with an id, the content's byte count, its SHA-256 and
// "redaction_applied" false; "/telemetry/events" answers 200 with the number
// of events received as "accepted". Tests script other answers with route().
namespace FakeTelemetryPeer {

inline const QString logsPath = QStringLiteral("/api/v1/telemetry/logs");
inline const QString eventsPath = QStringLiteral("/api/v1/telemetry/events");

void install(FakeService& service);

} // namespace FakeTelemetryPeer
