#pragma once

#include <QString>
#include <QWidget>

#include <vector>

class QVBoxLayout;

// A meeting summary in the small Markdown subset the service writes: "## " and
// "# " lines, lines wholly between "**" pairs and every other plain line become
// bold header lines shown as typed; "- " and "* " lines become bullets with
// inline emphasis, code and links (MarkdownInline); a line with "**" spans in
// it is a paragraph in the body font with those spans bold and nothing else
// read. Read-only; the text can be selected. Only http(s) links open.
class MarkdownSummaryView : public QWidget {
    Q_OBJECT
public:
    struct Block {
        enum class Kind { header, bullet, paragraph };
        Kind kind;
        QString text;
        friend bool operator==(const Block&, const Block&) = default;
    };

    explicit MarkdownSummaryView(const QString& text, QWidget* parent = nullptr);

    static std::vector<Block> parse(const QString& text);
    // A bullet's text as escaped rich text with the inline marks applied.
    static QString renderInline(const QString& text);
    // A paragraph's text as escaped rich text with its "**" spans bold.
    static QString renderParagraph(const QString& text);

    QString text() const { return m_text; }
    void setText(const QString& text);

private:
    void rebuild();

    QString m_text;
    QVBoxLayout* m_layout;
};
