/*
 * Turns a short Markdown text into a column of labels. parse sorts the text line by line into
 * blocks without touching a widget; rebuild then discards the old column and adds one label or
 * bullet row per block. The constructor and setText store the text before calling rebuild, which
 * reads only that stored copy. Header text is displayed as plain text, while bullets and
 * paragraphs pass through the escaping helpers and are displayed as rich text.
 */
#include "UI/RecordDetail/MarkdownSummaryView.h"

#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"
#include "UI/Panels/DesktopOpening.h"
#include "UI/RecordDetail/MarkdownInline.h"
#include "UI/RecordDetail/RecordDetailWidgets.h"

#include <QHBoxLayout>
#include <QUrl>
#include <QVBoxLayout>

MarkdownSummaryView::MarkdownSummaryView(const QString& text, QWidget* parent)
    : QWidget(parent)
    , m_text(text)
    , m_layout(new QVBoxLayout(this))
{
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(10);
    rebuild();
}

std::vector<MarkdownSummaryView::Block> MarkdownSummaryView::parse(const QString& text)
{
    std::vector<Block> blocks;
    for (const QString& rawLine : MarkdownInline::splitLines(text)) {
        // Trimming comes before the marker tests, so an indented "  - item" still counts as a
        // bullet. A line left empty by it yields no block.
        const QString line = MarkdownInline::trimSpaces(rawLine);
        if (line.isEmpty())
            continue;
        if (line.startsWith(QLatin1String("## ")))
            blocks.push_back({Block::Kind::header, line.mid(3)});
        else if (line.startsWith(QLatin1String("# ")))
            blocks.push_back({Block::Kind::header, line.mid(2)});
        else if (line.startsWith(QLatin1String("- ")) || line.startsWith(QLatin1String("* ")))
            blocks.push_back({Block::Kind::bullet, line.mid(2)});
        else if (line.startsWith(QLatin1String("**")) && line.endsWith(QLatin1String("**"))
            && MarkdownInline::characterCount(line) >= 5 && !line.mid(2, line.size() - 4).contains(QLatin1String("**"))) {
            // "**Plan**" becomes the header "Plan". "**A** and **B**" also starts and ends with
            // the marks, but its middle part "A** and **B" contains "**", so it goes on to the
            // bold span test instead.
            const QString inner = line.mid(2, line.size() - 4);
            if (!inner.isEmpty())
                blocks.push_back({Block::Kind::header, inner});
        } else if (MarkdownInline::hasBoldSpan(line)) {
            blocks.push_back({Block::Kind::paragraph, line});
        } else {
            blocks.push_back({Block::Kind::header, line});
        }
    }
    return blocks;
}

QString MarkdownSummaryView::renderInline(const QString& text)
{
    return MarkdownInline::toHtml(text);
}

QString MarkdownSummaryView::renderParagraph(const QString& text)
{
    return MarkdownInline::boldSpansToHtml(text);
}

void MarkdownSummaryView::setText(const QString& text)
{
    // Equal text keeps the present labels, and with them whatever the user has selected.
    if (text == m_text)
        return;
    m_text = text;
    rebuild();
}

void MarkdownSummaryView::rebuild()
{
    while (QLayoutItem* item = m_layout->takeAt(0)) {
        // Deleting a layout item does not delete its widget, so the widget is released on its own.
        // Spacers and the final stretch have none.
        if (QWidget* w = item->widget())
            w->deleteLater();
        delete item;
    }
    const auto blocks = parse(m_text);
    bool first = true;
    for (const Block& block : blocks) {
        if (block.kind == Block::Kind::header) {
            // Comes on top of the layout's spacing of 10, so a header stands 24 points below the
            // block before it.
            if (!first)
                m_layout->addSpacing(14);
            m_layout->addWidget(new SelectableText(
                block.text, DSFont::inter(15, DSFont::Weight::bold), DSColor::textPrimary, Qt::PlainText, this));
        } else if (block.kind == Block::Kind::paragraph) {
            // Only <b> and escaped text: the service's text carries no markup of its own.
            m_layout->addWidget(new SelectableText(
                renderParagraph(block.text), DSFont::inter(14), DSColor::textPrimary, Qt::RichText, this));
        } else {
            auto* row = new QWidget(this);
            auto* h = new QHBoxLayout(row);
            h->setContentsMargins(4, 0, 0, 0);
            h->setSpacing(8);
            auto* dot = new SelectableText(
                QStringLiteral("\u2022"), DSFont::inter(14), DSColor::textSecondary, Qt::PlainText, row);
            dot->setWordWrap(false);
            dot->setFixedWidth(12);
            dot->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            auto* body = new SelectableText(
                renderInline(block.text), DSFont::inter(14), DSColor::textPrimary, Qt::RichText, row);
            // With body as the context object, the connection ends when a rebuild deletes the
            // label. The address is checked again at the click, before it is opened.
            connect(body, &QLabel::linkActivated, body, [body](const QString& link) {
                if (MarkdownInline::isOpenableLink(link))
                    DesktopOpening::openPage(QUrl(link), body);
            });
            h->addWidget(dot, 0, Qt::AlignTop);
            h->addWidget(body, 1, Qt::AlignTop);
            m_layout->addWidget(row);
        }
        first = false;
    }
    // Takes up the spare height, so the blocks stay together at the top.
    m_layout->addStretch(1);
}
