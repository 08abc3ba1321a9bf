#include "Services/Audio/OutputDeviceType.h"

#include <pulse/def.h>

QString outputDeviceTypeName(OutputDeviceType type)
{
    switch (type) {
    case OutputDeviceType::headphones: return QStringLiteral("headphones");
    case OutputDeviceType::speakers: return QStringLiteral("speakers");
    case OutputDeviceType::bluetooth: return QStringLiteral("bluetooth");
    case OutputDeviceType::unknown: return QStringLiteral("unknown");
    }
    return QStringLiteral("unknown");
}

OutputDeviceType outputDeviceTypeFor(int activePortType, const QString& bus, const QString& formFactor)
{
    switch (activePortType) {
    case PA_DEVICE_PORT_TYPE_HEADPHONES:
    case PA_DEVICE_PORT_TYPE_HEADSET:
        return OutputDeviceType::headphones;
    case PA_DEVICE_PORT_TYPE_SPEAKER:
        return OutputDeviceType::speakers;
    default:
        break;
    }
    // The form factor describes the card, not the port in use: a line-out,
    // HDMI or S/PDIF port of an internal card is no speaker. It only speaks
    // when the port does not say what it is.
    if (activePortType < 0 || activePortType == PA_DEVICE_PORT_TYPE_UNKNOWN) {
        if (formFactor == QLatin1String("headphone") || formFactor == QLatin1String("headset"))
            return OutputDeviceType::headphones;
        if (formFactor == QLatin1String("internal") || formFactor == QLatin1String("speaker"))
            return OutputDeviceType::speakers;
    }
    if (bus == QLatin1String("bluetooth") || activePortType == PA_DEVICE_PORT_TYPE_BLUETOOTH)
        return OutputDeviceType::bluetooth;
    return OutputDeviceType::unknown;
}
