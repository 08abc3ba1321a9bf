/*
 * Checks the value types that are stored as JSON lists: how a start time becomes a label and an
 * id, which bytes the encoders write, and what the decoders accept. Encoding and decoding are
 * tested as a pair, with exact bytes pinned for the objects and round trips for the segment lists.
 * Decoding is all or nothing: unknown keys are skipped, but one element with a missing or mistyped
 * required value makes the whole list fail. Optional values may be absent or null.
 */
#include "Data/Models/ChannelSegment.h"
#include "Data/Models/MeetingSegment.h"
#include "Data/Models/PersistedTextVersion.h"

#include <QJsonDocument>
#include <gtest/gtest.h>

#include <limits>

TEST(ChannelSegment, TimestampsLabelsAndIdentity)
{
    // Seconds are cut off, not rounded, so 59.9 gives 00:59 and 3599.99 gives 59:59. The hour part
    // appears from 3600 on, without padding and without wrapping at a day: 360000 / 3600 gives
    // 100:00:00.
    const std::vector<std::pair<double, QString>> times{
        {0, QStringLiteral("00:00")},     {59.9, QStringLiteral("00:59")},        {61, QStringLiteral("01:01")},
        {3599.99, QStringLiteral("59:59")}, {3600, QStringLiteral("1:00:00")},    {3725.4, QStringLiteral("1:02:05")},
        {86399, QStringLiteral("23:59:59")}, {360000, QStringLiteral("100:00:00")},
    };
    for (const auto& [seconds, text] : times)
        EXPECT_EQ(ChannelSegment::from(QStringLiteral("system"), QString(), seconds, 0).startFormatted, text) << seconds;

    EXPECT_EQ(ChannelSegment::from(QStringLiteral("microphone"), QString(), 0, 0).channelLabel, QStringLiteral("You"));
    EXPECT_EQ(ChannelSegment::from(QStringLiteral("system"), QString(), 0, 0).channelLabel, QStringLiteral("Screen"));
    // The match on the channel name is case-sensitive, so a capital M falls through to the other
    // label.
    EXPECT_EQ(ChannelSegment::from(QStringLiteral("Microphone"), QString(), 0, 0).channelLabel, QStringLiteral("Screen"));

    EXPECT_EQ(ChannelSegment::from(QStringLiteral("microphone"), QString(), 12.5, 13).id(), QStringLiteral("microphone_12.5"));
    // A whole start time keeps one decimal in the id, 3.0 and not 3. Ids written in another form
    // would no longer match.
    EXPECT_EQ(ChannelSegment::from(QStringLiteral("microphone"), QString(), 3, 4).id(), QStringLiteral("microphone_3.0"));
    MeetingSegment a{QStringLiteral("spk"), QStringLiteral("S"), QStringLiteral("t"), 0.1, 2, QStringLiteral("0"), QStringLiteral("1")};
    MeetingSegment b = a;
    // The id is built from speaker id and start, while equality also looks at the remaining
    // fields. Two segments can therefore share an id and still be unequal.
    b.endFormatted = QStringLiteral("other");
    EXPECT_EQ(a.id(), QStringLiteral("spk_0.1"));
    EXPECT_EQ(a.id(), b.id());
    EXPECT_NE(a, b);
}

TEST(MeetingSegment, JsonHasExactlyTheSevenKeysAndRoundTrips)
{
    const MeetingSegment s{QStringLiteral("spk_0"), QStringLiteral("Speaker 1"), QStringLiteral("Hi \"there\"\n"), 1.25, 3,
                           QStringLiteral("00:01"), QStringLiteral("00:03")};
    // Compares raw bytes, which fixes the key order, the snake_case names and the number format: a
    // whole number is written as 3 here, unlike the 3.0 in an id.
    EXPECT_EQ(*s.toJson(), QByteArray("{\"speaker_id\":\"spk_0\",\"speaker_label\":\"Speaker 1\",\"text\":\"Hi \\\"there\\\"\\n\","
                                      "\"start\":1.25,\"end\":3,\"start_formatted\":\"00:01\",\"end_formatted\":\"00:03\"}"));
    const auto list = MeetingSegment::decodeList(*MeetingSegment::encodeList({s, s}));
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(*list, (std::vector<MeetingSegment>{s, s}));

    // The channel type goes through the same round trip, with non-ASCII text.
    const auto c = ChannelSegment::from(QStringLiteral("microphone"), QStringLiteral("ü"), 0.5, 70);
    EXPECT_EQ(ChannelSegment::decodeList(*ChannelSegment::encodeList({c})), std::vector<ChannelSegment>{c});
}

TEST(MeetingSegment, OneBadElementFailsTheWholeList)
{
    // A valid element with one unknown key, reused below so that each failure can be blamed on the
    // element beside it.
    const QByteArray good = "{\"speaker_id\":\"a\",\"speaker_label\":\"A\",\"text\":\"t\",\"start\":0,\"end\":1,"
                            "\"start_formatted\":\"00:00\",\"end_formatted\":\"00:01\",\"extra\":true}";
    EXPECT_TRUE(MeetingSegment::decodeList("[" + good + "]").has_value()) << "unknown keys are ignored";
    // In order: end_formatted missing, a camelCase key in place of speaker_id, a null text, a
    // start given as a string, and an element that is not an object.
    const std::vector<QByteArray> broken{
        "{\"speaker_id\":\"a\",\"speaker_label\":\"A\",\"text\":\"t\",\"start\":0,\"end\":1,\"start_formatted\":\"00:00\"}",
        "{\"speakerId\":\"a\",\"speaker_label\":\"A\",\"text\":\"t\",\"start\":0,\"end\":1,\"start_formatted\":\"x\",\"end_formatted\":\"y\"}",
        "{\"speaker_id\":\"a\",\"speaker_label\":\"A\",\"text\":null,\"start\":0,\"end\":1,\"start_formatted\":\"x\",\"end_formatted\":\"y\"}",
        "{\"speaker_id\":\"a\",\"speaker_label\":\"A\",\"text\":\"t\",\"start\":\"0\",\"end\":1,\"start_formatted\":\"x\",\"end_formatted\":\"y\"}",
        "7",
    };
    for (const QByteArray& bad : broken)
        EXPECT_FALSE(MeetingSegment::decodeList("[" + good + "," + bad + "]").has_value()) << bad.constData();
    // The top level has to be an array; an object is refused even when it is empty.
    EXPECT_FALSE(MeetingSegment::decodeList("{}").has_value());
    EXPECT_FALSE(ChannelSegment::decodeList("[{\"channel\":\"microphone\"}]").has_value());
}

TEST(PersistedTextVersion, OptionalKeysAreLeftOutAndReadLeniently)
{
    PersistedTextVersion plain{QStringLiteral("Original"), QStringLiteral("t"), std::nullopt, std::nullopt, std::nullopt};
    // Unset optionals leave out their keys instead of writing null.
    EXPECT_EQ(plain.toJson(), QByteArray("{\"label\":\"Original\",\"text\":\"t\"}"));
    PersistedTextVersion full{QStringLiteral("AI"), QStringLiteral("t"), QStringLiteral("p"), QStringLiteral("m"), 42};
    EXPECT_EQ(full.toJson(), QByteArray("{\"label\":\"AI\",\"text\":\"t\",\"prompt\":\"p\",\"modelUsed\":\"m\",\"tokensUsed\":42}"));
    EXPECT_EQ(PersistedTextVersion::encodeList({}), QByteArray("[]"));
    // An empty array decodes to an empty list, which is distinct from the empty optional that
    // reports a failure.
    EXPECT_EQ(PersistedTextVersion::decodeList("[]"), std::vector<PersistedTextVersion>{});

    struct Case {
        QByteArray json;
        std::optional<PersistedTextVersion> expected;
    };
    // For an optional key, null counts as absent, but a value of the wrong type fails, as does a
    // fraction such as 1.5. The largest 64-bit value can't pass through a double, which would
    // round 9223372036854775807 up to 9223372036854775808, the very number refused two cases
    // later.
    const std::vector<Case> cases{
        {"{\"label\":\"a\",\"text\":\"t\",\"tokensUsed\":null,\"modelUsed\":null}", PersistedTextVersion{QStringLiteral("a"), QStringLiteral("t"), {}, {}, {}}},
        {"{\"label\":\"a\",\"text\":\"t\",\"unknown\":1,\"tokensUsed\":7}", PersistedTextVersion{QStringLiteral("a"), QStringLiteral("t"), {}, {}, 7}},
        {"{\"label\":\"a\"}", std::nullopt},
        {"{\"label\":\"a\",\"text\":\"t\",\"prompt\":3}", std::nullopt},
        {"{\"label\":\"a\",\"text\":\"t\",\"tokensUsed\":1.5}", std::nullopt},
        {"{\"label\":\"a\",\"text\":\"t\",\"tokensUsed\":\"1\"}", std::nullopt},
        // The 64-bit range, its ends kept exactly and one past them refused.
        {"{\"label\":\"a\",\"text\":\"t\",\"tokensUsed\":9223372036854775807}", PersistedTextVersion{QStringLiteral("a"), QStringLiteral("t"), {}, {}, std::numeric_limits<qint64>::max()}},
        {"{\"label\":\"a\",\"text\":\"t\",\"tokensUsed\":-9223372036854775808}", PersistedTextVersion{QStringLiteral("a"), QStringLiteral("t"), {}, {}, std::numeric_limits<qint64>::min()}},
        {"{\"label\":\"a\",\"text\":\"t\",\"tokensUsed\":9223372036854775808}", std::nullopt},
        {"{\"label\":\"a\",\"text\":\"t\",\"tokensUsed\":9.3e18}", std::nullopt},
        {"{\"label\":\"a\",\"text\":\"t\",\"tokensUsed\":-9.3e18}", std::nullopt},
        {"{\"label\":\"a\",\"text\":\"t\",\"tokensUsed\":1e300}", std::nullopt},
    };
    for (const auto& c : cases) {
        // There is no single-object decoder used here, so each case is wrapped in a one-element
        // array.
        const auto decoded = PersistedTextVersion::decodeList("[" + c.json + "]");
        if (c.expected)
            EXPECT_EQ(decoded, std::vector<PersistedTextVersion>{*c.expected}) << c.json.constData();
        else
            EXPECT_FALSE(decoded.has_value()) << c.json.constData();
    }
}
