// The record page's pure pieces: the flow layout, the meeting summary and
// action-item parsers, speaker grouping, the inline Markdown, the page's
// number and file-name texts.
#include "UI/RecordDetail/FlowLayout.h"
#include "UI/RecordDetail/MarkdownInline.h"
#include "UI/RecordDetail/MarkdownSummaryView.h"
#include "UI/RecordDetail/MeetingActionItemsView.h"
#include "UI/RecordDetail/MeetingSpeakersView.h"
#include "UI/RecordDetail/RecordAudioPlayerCard.h"
#include "UI/RecordDetail/RecordDetailView.h"

#include <QCoreApplication>
#include <QLabel>
#include <QTextDocument>
#include <QTextEdit>
#include <QWidget>

#include <gtest/gtest.h>

#include <cmath>

namespace {

// The fourth and fifth fields are the same 0 and 1 for each segment, so segments from this helper
// differ in time only through the formatted start and end texts. Grouping expectations about times
// therefore rest on those strings.
MeetingSegment seg(const QString& id, const QString& label, const QString& text, const QString& start = "0:00",
    const QString& end = "0:01")
{
    return MeetingSegment {id, label, text, 0, 1, start, end};
}

} // namespace

TEST(FlowLayoutTest, PlacesAndWrapsLikeWords)
{
    const qreal inf = std::numeric_limits<qreal>::infinity();
    // The spacing of 8 applies both between neighbours and between lines. Two children of 50 need
    // 50 + 8 + 50 = 108, so at 107 the second moves to y = 20 + 8 = 28 and the total height
    // becomes 48. In the last case 40 + 8 + 40 = 88 fits into 90, and the third child starts below
    // the tallest one, at 30 + 8 = 38.
    struct Case {
        std::vector<QSizeF> sizes;
        qreal width;
        std::vector<QPointF> positions;
        // The width is the one given, not the extent the children use: it stays 100 for an empty
        // list and also when a child of 200 sticks out.
        QSizeF size;
    } cases[] = {
        {{}, 100, {}, {100, 0}}, {{{50, 20}, {50, 20}}, 108, {{0, 0}, {58, 0}}, {108, 20}}, // fits exactly
        {{{50, 20}, {50, 20}}, 107, {{0, 0}, {0, 28}}, {107, 48}}, // one point short
        {{{200, 10}, {30, 10}}, 100, {{0, 0}, {0, 18}}, {100, 28}}, // wider than the row: alone, never wraps
        {{{40, 10}, {40, 30}, {40, 10}}, 90, {{0, 0}, {48, 0}, {0, 38}}, {90, 48}}, // tallest child sets the line
    };
    for (const Case& c : cases) {
        const auto result = FlowLayout::computeLayout(c.sizes, 8, c.width);
        EXPECT_EQ(result.positions, c.positions);
        EXPECT_EQ(result.size, c.size);
    }
    // Without a width everything stays on one line.
    const auto open = FlowLayout::computeLayout({{500, 10}, {500, 10}}, 8, inf);
    EXPECT_EQ(open.positions, (std::vector<QPointF> {{0, 0}, {508, 0}}));
    // The given width is handed back even when it is infinite, so code that uses this size must
    // not take its width for a real extent.
    EXPECT_TRUE(std::isinf(open.size.width()));
    EXPECT_EQ(open.size.height(), 10);
}

TEST(FlowLayoutTest, WidgetGeometryFollowsTheGivenWidth)
{
    QWidget host;
    auto* flow = new FlowLayout(8, &host);
    QList<QWidget*> children;
    for (int i = 0; i < 3; ++i) {
        auto* w = new QWidget(&host);
        // A plain widget has no size hint of its own; the fixed size gives the layout exact
        // numbers that depend on neither font nor style.
        w->setFixedSize(50, 20);
        flow->addWidget(w);
        children.append(w);
    }
    EXPECT_TRUE(flow->hasHeightForWidth());
    // Three children need 3 * 50 + 2 * 8 = 166, which fits into 170 on one line. At 120 only two
    // fit (108), and the second line makes 20 + 8 + 20 = 48.
    EXPECT_EQ(flow->heightForWidth(170), 20);
    EXPECT_EQ(flow->heightForWidth(120), 48);
    // The host is never shown, so the layout is placed by hand. The rectangle's origin is not
    // zero, to show that it is added to each position: the second child lands at x = 10 + 58 = 68,
    // the third at y = 5 + 28 = 33.
    flow->setGeometry(QRect(10, 5, 120, 48));
    EXPECT_EQ(children[0]->geometry(), QRect(10, 5, 50, 20));
    EXPECT_EQ(children[1]->geometry(), QRect(68, 5, 50, 20));
    EXPECT_EQ(children[2]->geometry(), QRect(10, 33, 50, 20));
}

TEST(MarkdownSummaryTest, ParsesHeadersAndBullets)
{
    using K = MarkdownSummaryView::Block::Kind;
    using B = MarkdownSummaryView::Block;
    // A line without a list mark or a complete bold span becomes a header, even a plain sentence.
    // Marks count only with their space, so "-dash" stays whole, and "##  Two spaces" loses "## "
    // but keeps the second space. A line wrapped in "**" loses two characters at each end: "*****"
    // leaves "*", while "****" would leave nothing and is kept as it is. Carriage returns and
    // U+2028 end lines too.
    struct Case {
        QString text;
        std::vector<B> blocks;
    } cases[] = {
        {"", {}},
        {"  \n\t\n", {}},
        {"## Decisions\n- Ship on Friday\n**Owners**",
            {{K::header, "Decisions"}, {K::bullet, "Ship on Friday"}, {K::header, "Owners"}}},
        {"- **Anna** sends the notes", {{K::bullet, "**Anna** sends the notes"}}},
        // A line with bold spans in it is a paragraph, not a header showing the marks.
        {"**Lead** and more words", {{K::paragraph, "**Lead** and more words"}}},
        {"**Summary:** shipped **Friday**", {{K::paragraph, "**Summary:** shipped **Friday**"}}},
        {"We agreed to **ship** it", {{K::paragraph, "We agreed to **ship** it"}}},
        {"2 ** 3 stays", {{K::header, "2 ** 3 stays"}}},
        {"*****", {{K::header, "*"}}},
        {"****", {{K::header, "****"}}},
        {"Plain sentence", {{K::header, "Plain sentence"}}},
        {"  -  ", {{K::header, "-"}}},
        {"\t  * indented", {{K::bullet, "indented"}}},
        {"##  Two spaces", {{K::header, " Two spaces"}}},
        {"### Three\n#NoSpace\n1. Numbered\n\u2022 Dot\n-dash",
            {{K::header, "### Three"}, {K::header, "#NoSpace"}, {K::header, "1. Numbered"}, {K::header, "\u2022 Dot"},
                {K::header, "-dash"}}},
        {"# A\r\n- b\u2028- c", {{K::header, "A"}, {K::bullet, "b"}, {K::bullet, "c"}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MarkdownSummaryView::parse(c.text), c.blocks) << c.text.toStdString();
}

TEST(MarkdownSummaryTest, InlineMarkdownIsEscapedAndOnlyWebLinksLink)
{
    // A link whose target is refused keeps its words and loses the rest. Parentheses inside a
    // target are matched in pairs, so "Foo_(bar)" stays complete and "javascript:alert(1)" leaves
    // no stray ")" behind. Underscores inside a word and asterisks with spaces around them are not
    // marks.
    struct Case {
        QString text;
        QString html;
    } cases[] = {
        {"**Anna** sends", "<b>Anna</b> sends"},
        {"an *idea* and _more_", "an <i>idea</i> and <i>more</i>"},
        {"run `a < b`", "run <code>a &lt; b</code>"},
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"[site](https://example.org/a?b=1&c=2)", "<a href=\"https://example.org/a?b=1&amp;c=2\">site</a>"},
        {"[run](javascript:alert(1))", "run"},
        {"[file](file:///etc/passwd)", "file"},
        {"snake_case_name stays", "snake_case_name stays"},
        {"2 * 3 * 4", "2 * 3 * 4"},
        {"**unclosed", "**unclosed"},
        {"[x](https://a.example/\"onmouseover=\"x)", "x"}, // not a valid address: no link
        {"[wiki](https://en.example/Foo_(bar))", "<a href=\"https://en.example/Foo_(bar)\">wiki</a>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MarkdownSummaryView::renderInline(c.text), c.html) << c.text.toStdString();
}

// A paragraph's "**" spans are bold; everything else from the service stays
// text: no other mark is read and no markup gets through.
TEST(MarkdownSummaryTest, ParagraphsReadOnlyBoldSpans)
{
    // Text inside a bold span is escaped as well; only the added b tags are real markup. A
    // backslash does not protect the marks: it stays visible and the span after it still turns
    // bold. A "**" that follows a space closes no span, so the last input comes back unchanged.
    struct Case {
        QString text;
        QString html;
    } cases[] = {
        {"We agreed to **ship on Friday** and more", "We agreed to <b>ship on Friday</b> and more"},
        {"**Summary:** it *went* `well`", "<b>Summary:</b> it *went* `well`"},
        {"**a** <img src=x onerror=y> & **b**", "<b>a</b> &lt;img src=x onerror=y&gt; &amp; <b>b</b>"},
        {"**<i>x</i>** [l](https://example.org)", "<b>&lt;i&gt;x&lt;/i&gt;</b> [l](https://example.org)"},
        {"__under__ and \\**escaped**", "__under__ and \\<b>escaped</b>"},
        {"**unclosed and ** spaced **", "**unclosed and ** spaced **"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MarkdownSummaryView::renderParagraph(c.text), c.html) << c.text.toStdString();
}

// Laid out, a paragraph shows its words without the marks, in the body font,
// and the next block follows it at the usual distance.
TEST(MarkdownSummaryTest, AParagraphShowsNoMarksAndNoGapAfterIt)
{
    // The joined literals hold no line break before "## Decisions", so the first three sentences
    // form a single paragraph, long enough to wrap at the width set below.
    MarkdownSummaryView view(QStringLiteral(
        "**Summary:** The team walked through the launch checklist. The installer builds are **green** on every "
        "distribution, the release notes need a final read before Friday, and the screenshots will be updated.\n"
        "## Decisions\n- Ship on Friday"));
    view.resize(520, 600);
    view.show();
    // The positions and heights read below exist only once the layouts have run, which takes
    // showing the view and handling the events this posts.
    QCoreApplication::processEvents();
    const QList<QLabel*> labels = view.findChildren<QLabel*>();
    QLabel* paragraph = nullptr;
    QLabel* heading = nullptr;
    for (QLabel* label : labels) {
        QTextDocument shown;
        shown.setHtml(label->text());
        // A rich text label returns its markup from text(), so the words are read back through a
        // document. Otherwise the bold tag would come before "Summary:" and the paragraph would
        // not be found.
        const QString text = label->textFormat() == Qt::RichText ? shown.toPlainText() : label->text();
        EXPECT_FALSE(text.contains(QLatin1String("**"))) << text.toStdString();
        if (text.startsWith(QLatin1String("Summary:")))
            paragraph = label;
        if (text == QLatin1String("Decisions"))
            heading = label;
    }
    // This has to stop the test, because both pointers are dereferenced below.
    ASSERT_TRUE(paragraph && heading);
    // Bold comes from the spans in the markup, so the label's own font has to stay regular.
    EXPECT_FALSE(paragraph->font().bold());
    // Both edges are mapped into the view's coordinates, so they can be compared whatever parents
    // the two labels have.
    const int paragraphBottom = paragraph->mapTo(&view, QPoint(0, paragraph->height())).y();
    const int headingTop = heading->mapTo(&view, QPoint(0, 0)).y();
    // Wrapped to the width, the text fills its label: 10 between blocks, 14 above a header.
    EXPECT_LE(paragraph->heightForWidth(paragraph->width()), paragraph->height());
    // The two distances make 24; the bound of 34 leaves 10 to spare.
    EXPECT_LE(headingTop - paragraphBottom, 10 + 14 + 10) << paragraph->height();
}

TEST(MeetingActionItemsTest, ExtractsListItems)
{
    struct Case {
        QString text;
        QStringList items;
    } cases[] = {
        {"", {}},
        {"- Book the room\n## Later\n* Send slides", {"Book the room", "Send slides"}},
        {"- [x] Done task", {"[x] Done task"}},
        {"-\n-   \n- ", {}},
        {"-    Trim me  ", {"Trim me"}},
        {"1. First\n\u2022 Second", {}},
        {"\t- Indented", {"Indented"}},
        {"- **Bold** stays", {"**Bold** stays"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MeetingActionItemsView::parseBulletItems(c.text), c.items) << c.text.toStdString();
    // Without items the text is shown unchanged.
    const MeetingActionItemsView plain(QStringLiteral("1. First\n2. Second"));
    EXPECT_FALSE(plain.showsChecklist());
    const auto labels = plain.findChildren<QLabel*>();
    // Calling front() on an empty list is undefined, so a wrong count must end the test here.
    ASSERT_EQ(labels.size(), 1);
    EXPECT_EQ(labels.front()->text(), QStringLiteral("1. First\n2. Second"));
}

TEST(MeetingSpeakersTest, GroupsRunsAndKeepsColoursByFirstAppearance)
{
    // The id decides who speaks, not the label: A appears under three labels, and C shares the
    // label "Speaker 1" with A.
    const std::vector<MeetingSegment> segments = {
        seg("A", "Speaker 1", "Hello", "0:00", "0:02"),
        seg("A", "Renamed label", "there", "0:02", "0:04"),
        seg("B", "Speaker 2", "Hi", "0:04", "0:05"),
        seg("A", "Speaker 1b", "Again", "0:05", "0:09"),
        seg("C", "Speaker 1", "Same label", "0:09", "0:10"),
    };
    const auto groups = MeetingSpeakersView::grouped(segments);
    // The runs are A (two segments), B, A and C. A group takes its label and start from its first
    // segment and its end from its last, so "Renamed label" does not show up and the first group
    // spans 0:00 to 0:04.
    ASSERT_EQ(groups.size(), 4u);
    EXPECT_EQ(groups[0].speakerId, "A");
    EXPECT_EQ(groups[0].speakerLabel, "Speaker 1");
    EXPECT_EQ(groups[0].texts, (QStringList {"Hello", "there"}));
    EXPECT_EQ(groups[0].startFormatted, "0:00");
    EXPECT_EQ(groups[0].endFormatted, "0:04");
    EXPECT_EQ(groups[2].speakerLabel, "Speaker 1b");
    EXPECT_EQ(groups[3].speakerId, "C");
    // Both groups belong to speaker A, yet each run needs its own id to be told apart.
    EXPECT_NE(groups[0].id, groups[2].id);
    EXPECT_TRUE(MeetingSpeakersView::grouped({}).empty());

    // Each id is listed once, in order of first appearance and with the first label seen. The
    // colour follows from the position in this list, so reordering it would recolour speakers.
    const auto speakers = MeetingSpeakersView::uniqueSpeakers(segments);
    EXPECT_EQ(speakers,
        (std::vector<MeetingSpeakersView::Speaker> {{"A", "Speaker 1"}, {"B", "Speaker 2"}, {"C", "Speaker 1"}}));
    EXPECT_EQ(MeetingSpeakersView::colorForSpeaker("A", speakers), MeetingSpeakersView::colors()[0]);
    EXPECT_EQ(MeetingSpeakersView::colorForSpeaker("B", speakers), MeetingSpeakersView::colors()[1]);
    // An id that is not in the list falls back to the first colour.
    EXPECT_EQ(MeetingSpeakersView::colorForSpeaker("unknown", speakers), MeetingSpeakersView::colors()[0]);
    // The seventh speaker, at index 6, gets the first colour again. Changing the number of colours
    // can break this expectation.
    std::vector<MeetingSegment> seven;
    for (int i = 0; i < 7; ++i)
        seven.push_back(seg(QString::number(i), "S", "t"));
    EXPECT_EQ(MeetingSpeakersView::colorForSpeaker("6", MeetingSpeakersView::uniqueSpeakers(seven)),
        MeetingSpeakersView::colors()[0]);
}

TEST(MeetingSpeakersTest, RenamingStoresTrimmedNamesOnly)
{
    // The map holds names already stored, by speaker id. B has one and A has none, so editing
    // starts from "Bea" for B but from the label for A.
    MeetingSpeakersView view({seg("A", "Speaker 1", "Hello"), seg("B", "Speaker 2", "Hi")}, {{"B", "Bea"}});
    std::vector<QMap<QString, QString>> edits;
    QObject::connect(&view, &MeetingSpeakersView::speakerNamesEdited,
        [&edits](const QMap<QString, QString>& names) { edits.push_back(names); });
    EXPECT_EQ(view.chipCount(), 2);

    view.beginEditing("B");
    EXPECT_EQ(view.editingName(), "Bea");
    view.beginEditing("A"); // moves editing, dropping what was typed
    EXPECT_EQ(view.editingSpeakerId(), std::optional<QString>("A"));
    EXPECT_EQ(view.editingName(), "Speaker 1");
    view.setEditingName("  Anna  Lee \n");
    view.submitEditing();
    EXPECT_FALSE(view.editingSpeakerId());
    // A single edit also shows that moving from B to A reported nothing. The signal carries the
    // whole map, including B's untouched name, and trimming leaves the double space inside "Anna
    // Lee" alone.
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(edits.back(), (QMap<QString, QString> {{"A", "Anna  Lee"}, {"B", "Bea"}}));

    view.beginEditing("B");
    view.setEditingName("   ");
    view.submitEditing(); // blank: nothing stored, editing ends
    EXPECT_EQ(edits.size(), 1u);
    EXPECT_FALSE(view.editingSpeakerId());
    EXPECT_EQ(view.speakerNames().value("B"), "Bea");
    EXPECT_TRUE(view.conversation()->toPlainText().contains("Anna  Lee"));
}

TEST(RecordDetailTextsTest, DurationsTimesAndVolumeIcons)
{
    // Milliseconds are cut, not rounded: 59'999 is still 59s. Minutes never roll over into hours:
    // 7'325'000 ms is 7325 s, which is 122 * 60 + 5.
    const std::pair<qint64, QString> durations[] = {{0, "0s"}, {999, "0s"}, {59'999, "59s"}, {60'000, "1m 0s"},
        {61'500, "1m 1s"}, {65'000, "1m 5s"}, {3'600'000, "60m 0s"}, {7'325'000, "122m 5s"}};
    for (const auto& [ms, text] : durations)
        EXPECT_EQ(RecordDetailView::formatDuration(ms), text) << ms;
    // These are seconds, cut in the same way, with the seconds padded to two digits: 3725 = 62 *
    // 60 + 5 gives "62:05". A value that is not a number shows as zero.
    const std::pair<double, QString> times[]
        = {{0, "0:00"}, {59.9, "0:59"}, {60, "1:00"}, {3725, "62:05"}, {std::nan(""), "0:00"}};
    for (const auto& [s, text] : times)
        EXPECT_EQ(RecordDetailView::formatTimeInterval(s), text) << s;
    // Each limit belongs to the louder icon: 0.33 already shows two waves and 0.66 three.
    const std::pair<float, QString> icons[] = {{0.0f, "speaker.slash.fill"}, {0.2f, "speaker.wave.1.fill"},
        {0.33f, "speaker.wave.2.fill"}, {0.66f, "speaker.wave.3.fill"}, {1.0f, "speaker.wave.3.fill"}};
    for (const auto& [v, icon] : icons)
        EXPECT_EQ(RecordDetailView::volumeIcon(v), icon) << v;
    // The position is divided by the width of 100 and held within 0 to 1, so a drag past either
    // end stops there.
    const std::pair<double, double> seeks[] = {{-10, 0}, {50, 0.5}, {150, 1}};
    for (const auto& [x, f] : seeks)
        EXPECT_EQ(RecordAudioPlayerCard::seekFraction(x, 100), f);
}

TEST(RecordDetailTextsTest, ExportFileNamesFollowTheLocale)
{
    // Local time keeps the calendar day the same in whatever time zone the test runs.
    const QDateTime created(QDate(2025, 12, 31), QTime(12, 0), Qt::LocalTime);
    using F = RecordDetailView::TranscriptFormat;
    const QLocale us(QLocale::English, QLocale::UnitedStates);
    const QLocale de(QLocale::German, QLocale::Germany);
    // The slashes of a US date cannot stand in a file name and appear as dashes, while the German
    // dots are kept. The year has four digits, and the month is not padded, as "3-14" below shows.
    EXPECT_EQ(RecordDetailView::transcriptFileName(created, F::srt, us), "Murmelo-Meeting-12-31-2025.srt");
    EXPECT_EQ(RecordDetailView::transcriptFileName(created, F::vtt, de), "Murmelo-Meeting-31.12.2025.vtt");
    EXPECT_EQ(RecordDetailView::transcriptFileName(created, F::txt, de), "Murmelo-Meeting-31.12.2025.txt");
    EXPECT_EQ(RecordDetailView::audioFileName(QDateTime(QDate(2025, 3, 14), QTime(9, 0), Qt::LocalTime), us),
        "Murmelo-Recording-3-14-2025.wav");
}
