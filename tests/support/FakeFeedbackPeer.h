#pragma once

#include <QString>

class FakeService;

// The feedback endpoint of the test peer under /api/v1: "/feedback" answers
// 201 with "status", "id", "email_sent" true and "created_at", or 422 when the
// message is blank. Tests script other answers with route().
namespace FakeFeedbackPeer {

inline const QString feedbackPath = QStringLiteral("/api/v1/feedback");

void install(FakeService& service);

} // namespace FakeFeedbackPeer
