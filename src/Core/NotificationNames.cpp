/*
 * Builds the payload map for one notification, adding "runId" only when it is non-empty, so
 * observers can test for the key.
 */
#include "Core/NotificationNames.h"

namespace NotificationNames {

QVariantMap systemAudioCaptureChangedInfo(bool isActive, const QString& reason, const QString& runId)
{
    QVariantMap info{{QStringLiteral("isActive"), isActive}, {QStringLiteral("reason"), reason}};
    if (!runId.isEmpty())
        info.insert(QStringLiteral("runId"), runId);
    return info;
}

} // namespace NotificationNames
