/*
 * Picks a transport from two device properties, testing the bus first, so a USB or Bluetooth
 * device stays so even when its form factor is "internal".
 */
#include "Services/Audio/AudioServiceProtocol.h"

AudioDeviceTransport audioDeviceTransportFor(const QString& bus, const QString& formFactor)
{
    if (bus == QLatin1String("bluetooth"))
        return AudioDeviceTransport::bluetooth;
    if (bus == QLatin1String("usb"))
        return AudioDeviceTransport::usb;
    if (formFactor == QLatin1String("internal") || bus == QLatin1String("pci") || bus == QLatin1String("platform"))
        return AudioDeviceTransport::builtIn;
    return AudioDeviceTransport::other;
}
