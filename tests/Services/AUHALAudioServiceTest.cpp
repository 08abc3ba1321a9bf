/*
 * Checks what the capture service does without a running capture: the text for status codes, the
 * parsing of a device identifier, and stopping when nothing was started. The first two go through
 * static functions and need no service object. The last drives one service's coroutines to their
 * end with QCoro::waitFor.
 */
#include "Services/Audio/AUHALAudioService.h"

#include <gtest/gtest.h>

TEST(AUHALAudioService, StatusTexts)
{
    EXPECT_EQ(AUHALAudioService::osStatusDescription(0), QStringLiteral("0(noErr)"));
    EXPECT_EQ(AUHALAudioService::osStatusDescription(-50), QStringLiteral("-50"));
    // The four bytes 66 6d 74 3f are the printable characters "fmt?", so they follow the number.
    // The bytes of 5 are not printable, so it stays a plain number.
    EXPECT_EQ(AUHALAudioService::osStatusDescription(0x666d743f), QStringLiteral("1718449215('fmt?')"));
    EXPECT_EQ(AUHALAudioService::osStatusDescription(5), QStringLiteral("5"));
}

TEST(AUHALAudioService, PreferredIdentifierParsing)
{
    // The whole text must be a number that fits 32 unsigned bits: 4294967295 is the last one
    // accepted.
    const struct {
        const char* text;
        std::optional<quint32> value;
    } cases[] = {
        {"", std::nullopt},         {"4a", std::nullopt},    {" 42", std::nullopt},
        {"4294967296", std::nullopt}, {"-1", std::nullopt},  {"+", std::nullopt},
        {"42", 42u},                {"+42", 42u},            {"-0", 0u},
        {"4294967295", 4294967295u},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AUHALAudioService::parseDeviceIdentifier(QString::fromLatin1(c.text)), c.value) << c.text;
}

TEST(AUHALAudioService, IdleServiceStopsQuietly)
{
    AUHALAudioService service;
    EXPECT_FALSE(service.isCapturing());
    // The second stop shows that stopping is repeatable.
    QCoro::waitFor(service.stopCapture());
    QCoro::waitFor(service.stopCapture());
    EXPECT_FALSE(service.isCapturing());
    EXPECT_FLOAT_EQ(service.currentLevel(), 0.0f);
    service.setPreferredInputDeviceID(QStringLiteral("42"));
    EXPECT_EQ(service.preferredDeviceID(), QStringLiteral("42"));
    service.setPreferredInputDeviceID(std::nullopt);
    EXPECT_FALSE(service.preferredDeviceID().has_value());
    EXPECT_EQ(AudioServiceError(AudioServiceError::alreadyCapturing).errorDescription(),
              QStringLiteral("Audio capture is already in progress"));
}
