/*
 * Feeds small lists of meeting segments to the exporter and compares the SRT, VTT and plain text
 * output character by character. The subtitle formats compute their times from the segment's
 * seconds, whereas plain text prints the segment's own start text. Speaker names come from a map
 * keyed by segment id, with the segment's label as the fallback.
 */
#include "Services/MeetingDetection/MeetingExporter.h"

#include <gtest/gtest.h>

namespace {

// Times are in seconds. Without startText the plain text heading has nothing after its dash.
MeetingSegment segment(QString id, QString label, QString text, double start, double end, QString startText = {})
{
    return MeetingSegment {id, label, text, start, end, startText, QString()};
}

// 3725.5 s is 3600 + 2 × 60 + 5.5, hence 01:02:05,500 in SRT.
const std::vector<MeetingSegment> sample = {
    segment("S0", "Speaker 1", "Hello everyone.", 0, 2.5, "00:00"),
    segment("S1", "Speaker 2", "Hi.", 3725.5, 3727.25, "1:02:05"),
};
// S1 is left out on purpose, so its line has to fall back to "Speaker 2".
const QMap<QString, QString> names = {{"S0", "Host"}};

TEST(MeetingExporterTest, SampleMeetingInAllThreeFormats)
{
    EXPECT_EQ(MeetingExporter::exportSRT(sample, names),
        "1\n00:00:00,000 --> 00:00:02,500\nHost: Hello everyone.\n\n"
        "2\n01:02:05,500 --> 01:02:07,250\nSpeaker 2: Hi.\n");
    EXPECT_EQ(MeetingExporter::exportVTT(sample, names),
        "WEBVTT\n\n00:00:00.000 --> 00:00:02.500\nHost: Hello everyone.\n\n"
        "01:02:05.500 --> 01:02:07.250\nSpeaker 2: Hi.\n");
    EXPECT_EQ(MeetingExporter::exportTXT(sample, names), "[Host - 00:00] Hello everyone.\n\n[Speaker 2 - 1:02:05] Hi.");

    EXPECT_EQ(MeetingExporter::exportSRT({}, names), "");
    // Even without segments the VTT header is written, as a VTT file has to begin with it.
    EXPECT_EQ(MeetingExporter::exportVTT({}, names), "WEBVTT\n");
    EXPECT_EQ(MeetingExporter::exportTXT({}, names), "");
}

TEST(MeetingExporterTest, TimesTruncateMilliseconds)
{
    struct Case {
        double t;
        const char* srt;
    };
    // Truncation shows where a double lies just below its decimal form: 1.001 is stored slightly
    // low, so its fraction gives 0.99… ms and prints 000. Hours widen past two digits, and
    // negative or NaN times become zero.
    const Case cases[] = {
        {0, "00:00:00,000"},
        {2.5, "00:00:02,500"},
        {61.07, "00:01:01,070"},
        {1.001, "00:00:01,000"},
        {3599.999, "00:59:59,998"},
        {3725.5, "01:02:05,500"},
        {360000, "100:00:00,000"},
        {-3, "00:00:00,000"},
        {std::nan(""), "00:00:00,000"},
    };
    for (const Case& c : cases) {
        const auto srt = MeetingExporter::exportSRT({segment("S", "L", "x", c.t, c.t)}, {});
        EXPECT_EQ(srt.section('\n', 1, 1), QString(c.srt) + " --> " + c.srt) << c.t;
        const auto vtt = MeetingExporter::exportVTT({segment("S", "L", "x", c.t, c.t)}, {});
        EXPECT_EQ(
            vtt.section('\n', 2, 2), QString(c.srt).replace(',', '.') + " --> " + QString(c.srt).replace(',', '.'))
            << c.t;
    }
}

TEST(MeetingExporterTest, SpeakersAndOrder)
{
    // Cue numbers follow the list, not the times; an empty mapped name stays empty.
    const std::vector<MeetingSegment> segments = {
        segment("B", "Speaker 2", "later", 10, 11, ""),
        segment("A", "Speaker 1", "earlier", 1, 2, "0:01"),
    };
    const auto srt = MeetingExporter::exportSRT(segments, {{"A", ""}});
    EXPECT_TRUE(srt.startsWith("1\n00:00:10,000 --> 00:00:11,000\nSpeaker 2: later\n\n2\n"));
    EXPECT_TRUE(srt.contains("\n: earlier\n"));
    EXPECT_EQ(MeetingExporter::exportTXT(segments, {{"A", ""}}), "[Speaker 2 - ] later\n\n[ - 0:01] earlier");
}

TEST(MeetingExporterTest, SubtitleCuesCannotBeMisread)
{
    // A blank line would end a cue early and "-->" would look like a timing line. SRT shortens the
    // arrow, and replacing it just once would turn "--->" into "-->", an arrow again. VTT escapes
    // the ">" instead, in the speaker label as well as in the text.
    const std::vector<MeetingSegment> segments = {
        segment("S", "Q&A <b>", "first line\nsecond\r\n\r\n  \nafter a gap --> 2 < 3 & 4 ---> 5", 0, 1),
    };
    EXPECT_EQ(MeetingExporter::exportSRT(segments, {}),
        "1\n00:00:00,000 --> 00:00:01,000\nQ&A <b>: first line\nsecond\nafter a gap -> 2 < 3 & 4 -> 5\n");
    EXPECT_EQ(MeetingExporter::exportVTT(segments, {}),
        "WEBVTT\n\n00:00:00.000 --> 00:00:01.000\nQ&amp;A &lt;b&gt;: first line\nsecond\n"
        "after a gap --&gt; 2 &lt; 3 &amp; 4 ---&gt; 5\n");
    // The plain text keeps everything as it was.
    EXPECT_EQ(MeetingExporter::exportTXT(segments, {}),
        "[Q&A <b> - ] first line\nsecond\r\n\r\n  \nafter a gap --> 2 < 3 & 4 ---> 5");
}

} // namespace
