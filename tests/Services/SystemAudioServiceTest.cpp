/*
 * Checks the parts of the capture service that need no sound server: the state of an unused
 * service, the error messages and the classification of output devices. A new service must accept
 * stop and pause without a start. Error texts are built from a kind and an optional status number,
 * and the device kind is derived from a port type, a bus name and a form factor, in that order of
 * detail rather than of precedence.
 */
#include "Services/Audio/OutputDeviceType.h"
#include "Services/Audio/SystemAudioService.h"

#include <gtest/gtest.h>

#include <pulse/def.h>

TEST(SystemAudioService, NewServiceIsIdleAndStopOrPauseChangeNothing)
{
    SystemAudioService service;
    EXPECT_FALSE(service.isCapturing());
    EXPECT_FALSE(service.isDelivering());
    EXPECT_FALSE(service.hasCaptureContext());
    EXPECT_EQ(service.chunkSequence(), 0);
    EXPECT_DOUBLE_EQ(service.config().targetSampleRate, 16000.0);
    EXPECT_EQ(service.config().targetChannels, 1u);
    EXPECT_DOUBLE_EQ(service.config().chunkDurationMs, 100.0);
    // Stop and pause are called in mixed order and repeated, since callers may do so without
    // asking first whether a capture runs.
    service.stopCapture();
    service.pauseDelivery();
    service.stopCapture();
    EXPECT_FALSE(service.isCapturing());
}

TEST(SystemAudioService, ErrorTexts)
{
    EXPECT_EQ(SystemAudioError(SystemAudioError::tapCreationFailed, -50).errorDescription(),
              QStringLiteral("Failed to create audio tap (OSStatus: -50)"));
    EXPECT_EQ(SystemAudioError(SystemAudioError::aggregateDeviceFailed, 5).errorDescription(),
              QStringLiteral("Failed to create aggregate device (OSStatus: 5)"));
    // A status of 0 is still printed; it does not count as "no status".
    EXPECT_EQ(SystemAudioError(SystemAudioError::ioStartFailed, 0).errorDescription(),
              QStringLiteral("Failed to start audio I/O (OSStatus: 0)"));
    // Kinds without a status number in their text are constructed from the kind alone.
    EXPECT_EQ(SystemAudioError(SystemAudioError::alreadyCapturing).errorDescription(),
              QStringLiteral("System audio capture is already active"));
    EXPECT_EQ(SystemAudioError(SystemAudioError::outputDeviceNotFound).errorDescription(),
              QStringLiteral("No audio output device found"));
    // what() carries the same text as errorDescription(), so a handler that knows only
    // std::exception can report it.
    EXPECT_STREQ(SystemAudioError(SystemAudioError::outputDeviceNotFound).what(), "No audio output device found");
}

TEST(OutputDeviceType, KindFromPortTypeBusAndFormFactor)
{
    // The table fixes the order of the decisions. A port type of -1 or UNKNOWN leaves the choice
    // to the form factor and then to the bus: bluetooth with "headphone" gives headphones,
    // bluetooth with no form factor gives bluetooth. A known type such as HDMI stays unknown even
    // beside "internal".
    const struct {
        int port;
        const char* bus;
        const char* formFactor;
        OutputDeviceType expected;
    } cases[] = {
        {PA_DEVICE_PORT_TYPE_SPEAKER, "pci", "", OutputDeviceType::speakers},
        {PA_DEVICE_PORT_TYPE_HEADPHONES, "pci", "", OutputDeviceType::headphones},
        {PA_DEVICE_PORT_TYPE_HEADSET, "bluetooth", "headset", OutputDeviceType::headphones},
        {-1, "bluetooth", "headphone", OutputDeviceType::headphones}, // what it is decides first
        {-1, "bluetooth", "", OutputDeviceType::bluetooth},
        {PA_DEVICE_PORT_TYPE_BLUETOOTH, "", "", OutputDeviceType::bluetooth},
        {-1, "pci", "internal", OutputDeviceType::speakers},
        {PA_DEVICE_PORT_TYPE_HDMI, "pci", "", OutputDeviceType::unknown},
        // A known port type of an internal card is not overridden by the card's form factor.
        {PA_DEVICE_PORT_TYPE_LINE, "pci", "internal", OutputDeviceType::unknown},
        {PA_DEVICE_PORT_TYPE_HDMI, "pci", "internal", OutputDeviceType::unknown},
        {PA_DEVICE_PORT_TYPE_SPDIF, "pci", "speaker", OutputDeviceType::unknown},
        {PA_DEVICE_PORT_TYPE_LINE, "pci", "headphone", OutputDeviceType::unknown},
        {PA_DEVICE_PORT_TYPE_UNKNOWN, "pci", "internal", OutputDeviceType::speakers},
        {PA_DEVICE_PORT_TYPE_UNKNOWN, "usb", "headset", OutputDeviceType::headphones},
        {-1, "usb", "", OutputDeviceType::unknown}, {-1, "", "", OutputDeviceType::unknown}, // a null sink
    };
    // The three inputs are printed on failure because the rows carry no names of their own.
    for (const auto& c : cases)
        EXPECT_EQ(outputDeviceTypeFor(c.port, QString::fromLatin1(c.bus), QString::fromLatin1(c.formFactor)), c.expected)
            << c.port << " " << c.bus << " " << c.formFactor;
    EXPECT_EQ(outputDeviceTypeName(OutputDeviceType::speakers), QStringLiteral("speakers"));
    EXPECT_EQ(outputDeviceTypeName(OutputDeviceType::unknown), QStringLiteral("unknown"));
}
