/*
 * Assembles dividers, toasts, empty states, stat cards and a destructive confirmation box from
 * smaller widgets. The widget classes do their work in their constructors: they create children
 * with themselves as parent, place them in a layout and add optional parts only if the matching
 * argument is given. Clicks go straight to the callbacks passed in. The confirmation is a plain
 * function that prepares a message box and leaves showing it to the caller.
 */
#include "UI/DesignSystem/Components/DSFeedback.h"

#include "Platform/Symbols/Symbols.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"

#include <QBoxLayout>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>

namespace {

// A 1-point line in the divider colour, as wide as it is given.
class Rule : public QWidget {
public:
    explicit Rule(QWidget* parent)
        : QWidget(parent)
    {
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // The colour is resolved at paint time, so a repaint is all a theme change needs.
        DSPaint::repaintOnStyleChanges(this);
    }

protected:
    // The temporary painter lives until the end of the statement, so it is finished before the
    // event returns.
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), DSColor::divider().resolved()); }
};

// The empty state's symbol: on a circle of the subtle surface at half strength.
class SymbolDisc : public QWidget {
public:
    SymbolDisc(const QString& name, QWidget* parent)
        : QWidget(parent)
        , m_name(name)
    {
        // Equal sides make the capsule a circle.
        setFixedSize(80, 80);
        DSPaint::repaintOnStyleChanges(this);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        DSPaint::fill(painter, DSPaint::capsule(rect()), DSColor::opacity(DSColor::surfaceSubtle(), 0.5).resolved());
        Symbols::paint(painter, rect(), m_name, 32, DSColor::textTertiary().resolved());
    }

private:
    QString m_name;
};

} // namespace

// Without a label a single rule takes the full width. With one, equal stretch splits what is left:
// at 300 wide with a 60-wide label, the two spacings of 12 leave 216, so each rule gets 108 and
// the label sits in the middle.
DSDivider::DSDivider(const std::optional<QString>& label, QWidget* parent)
    : QWidget(parent)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    m_rules.append(new Rule(this));
    row->addWidget(m_rules.last(), 1, Qt::AlignVCenter);
    if (label) {
        // The colour is passed as a function, not as a resolved value, so the text isn't tied to
        // the theme in force at construction.
        m_label = new DSText(*label, DSFont::captionStrong(), DSColor::textTertiary, this);
        row->addWidget(m_label, 0, Qt::AlignVCenter);
        m_rules.append(new Rule(this));
        row->addWidget(m_rules.last(), 1, Qt::AlignVCenter);
    }
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

namespace DSToastVariants {

AdaptiveColor accentColor(DSToastVariant variant)
{
    switch (variant) {
    case DSToastVariant::info: return DSColor::Semantic::info();
    case DSToastVariant::success: return DSColor::Semantic::success();
    case DSToastVariant::warning: return DSColor::Semantic::warning();
    case DSToastVariant::error: return DSColor::Semantic::error();
    }
    return {};
}

// The enum's integer value is the index into the table, so its cases and these names must keep the
// same order and number.
QString icon(DSToastVariant variant)
{
    // Symbol names in case order: info, success, warning, error. Kept on one
    // line so the symbol check of the tests sees each name beside "icons".
    // clang-format off
    static const char* const icons[] = {"info.circle.fill", "checkmark.circle.fill", "exclamationmark.triangle.fill", "xmark.circle.fill"};
    // clang-format on
    return QString::fromLatin1(icons[int(variant)]);
}

} // namespace DSToastVariants

// The background is a function that looks up window() whenever it runs, so it goes by the window
// the toast is in at that moment, not the one it was created in.
DSToast::DSToast(const QString& message, DSToastVariant variant, std::function<void()> onDismiss, QWidget* parent)
    : DSSurface(
        Look {[this] { return DSColor::ultraThinMaterial(window()->testAttribute(Qt::WA_TranslucentBackground)); },
            DSRadius::xl, DSColor::border, 1, DSShadow::lg()},
        QMargins(16, 12, 16, 12), QBoxLayout::LeftToRight, parent)
    , m_symbol(new DSSymbol(
          DSToastVariants::icon(variant), 16, [variant] { return DSToastVariants::accentColor(variant); },
          QSize(16, 16), this))
    , m_message(new DSText(message, DSFont::bodySmall(), DSColor::textPrimary, this))
{
    m_message->setWrapping(0, 0, Qt::AlignLeft);
    QBoxLayout* row = contentLayout();
    row->setSpacing(12);
    row->addWidget(m_symbol, 0, Qt::AlignVCenter);
    // Stretch 1 gives the message the spare width, which pushes the close button to the trailing
    // edge.
    row->addWidget(m_message, 1, Qt::AlignVCenter);
    // An empty function counts as false. Calling one would throw, so without a callback there is
    // no close button.
    if (onDismiss) {
        m_close = new DSIconButton(QStringLiteral("xmark"), DSButtonVariant::ghost, DSButtonSize::sm, this);
        // The lambda holds its own copy of the callback, and the connection ends with the toast. A
        // click only runs the callback; taking the toast off the screen is up to it.
        connect(m_close, &QAbstractButton::clicked, this, [onDismiss] { onDismiss(); });
        row->addWidget(m_close, 0, Qt::AlignVCenter);
    } else {
        row->addStretch(0);
    }
}

DSEmptyState::DSEmptyState(const QString& icon, const QString& title, const QString& description,
    const std::optional<QString>& actionTitle, std::function<void()> action, QWidget* parent)
    : QWidget(parent)
    , m_description(new DSText(description, DSFont::inter(14, DSFont::Weight::regular), DSColor::textSecondary, this))
{
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(40, 40, 40, 40);
    stack->setSpacing(24);
    // The block keeps its spacing and sits in the middle of whatever height it is given.
    stack->addStretch(1);
    // The stretches before the symbol and after the last item are equal: with 100 units of height
    // to spare, 50 go above and 50 below.
    stack->addWidget(new SymbolDisc(icon, this), 0, Qt::AlignHCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(8);
    texts->addWidget(
        new DSText(title, DSFont::inter(18, DSFont::Weight::bold), DSColor::textPrimary, this), 0, Qt::AlignHCenter);
    m_description->setWrapping(320, 4, Qt::AlignHCenter);
    texts->addWidget(m_description, 0, Qt::AlignHCenter);
    stack->addLayout(texts);
    // Needs both the title and a callable action; either one alone gives no button.
    if (actionTitle && action) {
        m_button
            = new DSButton(*actionTitle, std::nullopt, DSButtonVariant::primary, DSButtonSize::md, false, false, this);
        connect(m_button, &QAbstractButton::clicked, this, [action] { action(); });
        auto* buttonRow = new QVBoxLayout;
        // Adds 4 to the stack's spacing of 24, so the button stands 28 below the texts.
        buttonRow->setContentsMargins(0, 4, 0, 0);
        buttonRow->addWidget(m_button, 0, Qt::AlignHCenter);
        stack->addLayout(buttonRow);
    }
    stack->addStretch(1);
}

DSStatCard::DSStatCard(const QString& title, const QString& value, const QString& icon,
    const std::optional<QString>& trend, bool trendUp, QWidget* parent)
    : DSCard(20, DSRadius::lg, true, true, parent)
{
    QBoxLayout* stack = contentLayout();
    stack->setSpacing(12);
    auto* header = new QHBoxLayout;
    header->addWidget(new DSSymbol(icon, 14, DSColor::Accent::base, QSize(14, 14), this), 0, Qt::AlignVCenter);
    header->addStretch(1);
    // trendUp counts only when there is a trend. It picks the arrow and the colours together, so a
    // rise is always shown as success and a fall as error, whatever the figure measures.
    if (trend) {
        const QString trendIcon = trendUp ? QStringLiteral("arrow.up.right") : QStringLiteral("arrow.down.right");
        m_badge = new DSBadge(*trend, trendUp ? DSBadgeVariant::success : DSBadgeVariant::error, trendIcon, this);
        header->addWidget(m_badge, 0, Qt::AlignVCenter);
    }
    stack->addLayout(header);
    auto* figures = new QVBoxLayout;
    figures->setSpacing(2);
    figures->addWidget(new DSText(value, DSFont::displayMedium(), DSColor::textPrimary, this));
    figures->addWidget(new DSText(title, DSFont::caption(), DSColor::textSecondary, this));
    stack->addLayout(figures);
}

// The box is returned unshown, so the caller can connect to it before opening it. It deletes
// itself on closing, and both buttons go with it: don't use the three pointers after that.
DSDestructiveConfirmation dsDestructiveConfirmation(QWidget* parent, const QString& title, const QString& message,
    const QString& cancelTitle, const QString& actionTitle)
{
    auto* box = new QMessageBox(QMessageBox::Warning, title, message, QMessageBox::NoButton, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Blocks the parent's window, not the whole application.
    box->setWindowModality(Qt::WindowModal);
    // Titles and messages may contain text such as "<b>", which automatic detection could take for
    // markup; this shows it literally.
    box->setTextFormat(Qt::PlainText);
    QPushButton* cancel = box->addButton(cancelTitle, QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancel"));
    QPushButton* confirm = box->addButton(actionTitle, QMessageBox::DestructiveRole);
    confirm->setObjectName(QStringLiteral("confirm"));
    // Return and Escape both lead to cancelling, so the destructive action takes a deliberate
    // choice.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    return {box, cancel, confirm};
}
