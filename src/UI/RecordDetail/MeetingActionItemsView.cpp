/*
 * Shows a text either as rows with an empty box in front or, when it holds no bullet lines, as one
 * plain label. The constructor decides this once from the result of parseBulletItems and builds
 * all widgets there; nothing is rebuilt later. Both forms end in a stretch that keeps the content
 * at the top.
 */
#include "UI/RecordDetail/MeetingActionItemsView.h"

#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"
#include "UI/RecordDetail/MarkdownInline.h"
#include "UI/RecordDetail/RecordDetailWidgets.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace {

// The empty check box in front of an item: a 16-point frame holding a small
// rounded square outline.
class CheckBoxMark : public QWidget {
public:
    explicit CheckBoxMark(QWidget* parent)
        : QWidget(parent)
    {
        setFixedSize(16, 16);
        // The outline's colour is resolved anew at each paint, so a style change only needs a
        // repaint.
        DSPaint::repaintOnStyleChanges(this);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // 10 points wide at an offset of 3, which centres the box in the 16-point widget.
        const QRectF box(3, 3, 10, 10);
        DSPaint::strokeInside(p, box, 2.5, DSColor::opacity(DSColor::textSecondary(), 0.5).resolved(), 1.2);
    }
};

} // namespace

MeetingActionItemsView::MeetingActionItemsView(const QString& rawText, QWidget* parent)
    : QWidget(parent)
    , m_rawText(rawText)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    const QStringList items = parseBulletItems(rawText);
    if (items.isEmpty()) {
        layout->setContentsMargins(0, 8, 0, 8);
        // The label gets the text as it came, not the trimmed lines the parser works on.
        layout->addWidget(new SelectableText(rawText, DSFont::bodyLarge(), DSColor::textPrimary, Qt::PlainText, this));
    } else {
        layout->setSpacing(8);
        for (const QString& item : items) {
            auto* row = new QWidget(this);
            auto* h = new QHBoxLayout(row);
            h->setContentsMargins(0, 0, 0, 0);
            h->setSpacing(8);
            h->addWidget(new CheckBoxMark(row), 0, Qt::AlignTop);
            h->addWidget(new SelectableText(item, DSFont::inter(14), DSColor::textPrimary, Qt::PlainText, row), 1);
            layout->addWidget(row);
        }
    }
    layout->addStretch(1);
}

QStringList MeetingActionItemsView::parseBulletItems(const QString& text)
{
    QStringList items;
    for (const QString& rawLine : MarkdownInline::splitLines(text)) {
        const QString line = MarkdownInline::trimSpaces(rawLine);
        // The line is already trimmed here, so a lone "- " has become "-" and is not an item.
        if (!line.startsWith(QLatin1String("- ")) && !line.startsWith(QLatin1String("* ")))
            continue;
        // Trimmed a second time for extra spaces after the marker: "-   Call" gives "Call".
        const QString item = MarkdownInline::trimSpaces(line.mid(2));
        if (!item.isEmpty())
            items.append(item);
    }
    return items;
}
