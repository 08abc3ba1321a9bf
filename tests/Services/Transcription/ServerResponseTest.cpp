/*
 * Feeds raw JSON frames to ServerResponse::decode() and checks which ones it accepts and what the
 * accepted ones hold. One test runs a table of frames and looks only at whether a value comes
 * back, which fixes the border between what is tolerated (null, unknown keys) and what is refused
 * (wrong types, missing required keys). The other decodes one nested frame and reads its values
 * through dataOrEmpty(). The tests share no state.
 */
#include "Services/Transcription/ServerResponse.h"

#include <gtest/gtest.h>

namespace {

// One frame and whether it must decode; name is printed when the row fails.
struct DecodeCase {
    const char* name;
    const char* json;
    bool decodes;
};

TEST(ServerResponseTest, DecodesStrictlyByJsonType)
{
    // Null counts as absent only where a key is optional: a null text decodes, while a null
    // detected_language_name is refused like a missing one. One wrong value under a known key
    // refuses the whole frame, even when the frame's type has no use for that key. 1e300 is valid
    // JSON and fits a double, but lies past a float's limit of about 3.4e38.
    const DecodeCase cases[] = {
        {"greeting without data", R"({"type":"connected"})", true},
        {"null data reads as none", R"({"type":"connected","data":null})", true},
        {"unknown keys ignored", R"({"type":"x","extra":[1],"data":{"whatever":{"a":1}}})", true},
        {"null value reads as absent", R"({"type":"partial_transcript","data":{"text":null}})", true},
        {"not JSON", R"(hello)", false},
        {"array at top", R"([{"type":"connected"}])", false},
        {"type missing", R"({"data":{}})", false},
        {"type not a string", R"({"type":1})", false},
        {"data not an object", R"({"type":"x","data":"text"})", false},
        {"text not a string", R"({"type":"final_transcript","data":{"text":5}})", false},
        {"integer given as text", R"({"type":"final_transcript","data":{"word_count":"3"}})", false},
        {"integer with a fraction", R"({"type":"final_transcript","data":{"word_count":12.5}})", false},
        {"boolean given as number", R"({"type":"session_ended","data":{"cleanup_applied":1}})", false},
        {"key read by no type still checked", R"({"type":"pong","data":{"timestamp":"now"}})", false},
        {"status read by no type still checked", R"({"type":"pong","data":{"status":7}})", false},
        {"confidence beyond a float", R"({"type":"partial_transcript","data":{"confidence":1e300}})", false},
        {"segment missing a key",
         R"({"type":"session_ended","data":{"segments":[{"speaker_id":"a","speaker_label":"A","text":"t","start":0,"end":1,"start_formatted":"00:00"}]}})",
         false},
        {"segment element not an object", R"({"type":"session_ended","data":{"segments":[1]}})", false},
        {"channel data without segments", R"({"type":"session_ended","data":{"channels":{"microphone":{}}}})", false},
        {"channel segment start as text",
         R"({"type":"session_ended","data":{"channels":{"system":{"segments":[{"text":"a","start":"0","end":1}]}}}})",
         false},
        {"channel not an object", R"({"type":"session_ended","data":{"channels":{"microphone":[]}}})", false},
        {"mismatch missing a key",
         R"({"type":"session_ended","data":{"language_mismatch":{"configured_language":"en","detected_language":"de","confidence":0.9}}})",
         false},
        {"mismatch required key null",
         R"({"type":"session_ended","data":{"language_mismatch":{"configured_language":"en","detected_language":"de","detected_language_name":null,"confidence":0.9}}})",
         false},
        {"full session end",
         R"({"type":"session_ended","data":{"segments":[{"speaker_id":"s1","speaker_label":"A","text":"t","start":0,"end":1.5,"start_formatted":"00:00","end_formatted":"00:01"}],
            "channels":{"microphone":{"segments":[{"text":"a","start":0,"end":1}],"word_count":1},"system":null},
            "language_mismatch":{"configured_language":"en","detected_language":"de","detected_language_name":"German","confidence":0.9},
            "speaker_count":2,"max_session_duration_ms":1200000}})",
         true},
    };
    // EXPECT rather than ASSERT, so a failing row does not hide the rows after it.
    for (const auto& c : cases)
        EXPECT_EQ(ServerResponse::decode(QByteArray(c.json)).has_value(), c.decodes) << c.name;
}

TEST(ServerResponseTest, ReadsNestedValues)
{
    const auto response = ServerResponse::decode(QByteArray(
        R"({"type":"session_ended","data":{"segments":[{"speaker_id":"s1","speaker_label":"A","text":"hi","start":0,"end":1.5,"start_formatted":"00:00","end_formatted":"00:01"}],
            "channels":{"system":{"segments":[{"text":"b","start":2,"end":3}]}},"speaker_count":2,"confidence":0.5}})"));
    // Dereferencing an empty optional is undefined, so this check and the ASSERTs below stop the
    // test before that can happen.
    ASSERT_TRUE(response);
    const ResponseData& d = response->dataOrEmpty();
    ASSERT_TRUE(d.segments);
    ASSERT_EQ(d.segments->size(), 1u);
    EXPECT_EQ(d.segments->at(0).speakerLabel, QStringLiteral("A"));
    EXPECT_DOUBLE_EQ(d.segments->at(0).end, 1.5);
    ASSERT_TRUE(d.channelsPayload);
    // Only system was sent: the missing microphone reads as empty without affecting the other
    // channel.
    EXPECT_FALSE(d.channelsPayload->microphone);
    ASSERT_TRUE(d.channelsPayload->system);
    EXPECT_EQ(d.channelsPayload->system->segments.at(0).text, QStringLiteral("b"));
    EXPECT_EQ(d.speakerCount, 2);
    // 0.5 is exact in binary, so reading it into a float loses nothing.
    EXPECT_FLOAT_EQ(*d.confidence, 0.5f);
}

} // namespace
