#pragma once

// The kind of device that plays the computer's sound. Speakers mean the far
// side of a call would reach the microphone again, so meetings then capture no
// system audio; every other kind allows it.

#include <QString>

enum class OutputDeviceType { headphones, speakers, bluetooth, unknown };

QString outputDeviceTypeName(OutputDeviceType type);

// From the default sink's active port type (pa_device_port_type, -1 = none)
// and its device.bus and device.form_factor properties. What the device is
// (headphones, speakers) decides before how it is connected (Bluetooth); the
// form factor counts only when the port type is absent or unknown.
OutputDeviceType outputDeviceTypeFor(int activePortType, const QString& bus, const QString& formFactor);
