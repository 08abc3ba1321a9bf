/*
 * Sends a record's text together with a prompt to the commands service and passes the answer to
 * the handler given at construction. A chip only fills the editor; each text change runs refresh,
 * which derives the state of the chips, Apply, the progress row and the failure banner. Apply
 * takes a new request number and starts process, which uses the answer only while that number is
 * still the current one. Closing the sheet moves the number on, so a late answer is dropped; a
 * failure leaves the sheet open with its prompt, ready for another try.
 */
#include "UI/Panels/AIPromptSheet.h"

#include "Async/TaskHandle.h"
#include "Data/Models/TranscriptionRecord.h"
#include "Localization/LocalizationManager.h"
#include "Platform/Appearance/Appearance.h"
#include "Platform/Symbols/Symbols.h"
#include "Services/Commands/CommandsService.h"
#include "UI/DesignSystem/Components/BrandButton.h"
#include "UI/DesignSystem/Components/DSFeedback.h"
#include "UI/DesignSystem/Components/DSText.h"
#include "UI/DesignSystem/Modifiers/DSAnimatedValue.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"
#include "UI/Panels/PanelWidgets.h"
#include "UI/RecordDetail/FlowLayout.h"
#include "UI/RecordDetail/RecordingLiveBadge.h"

#include <QAbstractTextDocumentLayout>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <cmath>

namespace {

QString t(const char* key)
{
    return LocalizationManager::shared().t(QString::fromLatin1(key));
}

// Hover and selection share this one spec, so both fades on a chip run at the same pace.
const DSAnimationSpec& chipAnimation()
{
    static const DSAnimationSpec spec = DSAnimationSpec::curve(DSAnimationSpec::Kind::easeInOut, 0.15);
    return spec;
}

// Scales the alpha the colour already has instead of replacing it: 0.8 with a factor of 0.5 gives
// 0.4. The factor belongs between 0 and 1.
QColor withOpacity(QColor color, qreal factor)
{
    color.setAlphaF(color.alphaF() * factor);
    return color;
}

// Blends each channel, alpha included, in a straight line: 0 gives from, 1 gives to, and an amount
// of 0.25 between 0.2 and 0.6 gives 0.3.
QColor mix(const QColor& from, const QColor& to, qreal amount)
{
    const auto blend = [amount](float a, float b) { return a + (b - a) * float(amount); };
    return QColor::fromRgbF(blend(from.redF(), to.redF()), blend(from.greenF(), to.greenF()),
        blend(from.blueF(), to.blueF()), blend(from.alphaF(), to.alphaF()));
}

// Used for measuring in sizeHint and for drawing in paintEvent; with two different fonts the text
// would no longer fit the chip.
QFont chipFont()
{
    return DSFont::inter(12, DSFont::Weight::semibold);
}

constexpr qreal chipIconSide = 14;

// The failure text on a faint error-coloured card.
class ErrorBanner : public QWidget {
public:
    explicit ErrorBanner(QWidget* parent = nullptr)
        : QWidget(parent)
    {
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        DSPaint::fill(
            painter, DSPaint::roundedRect(QRectF(rect()), 12), withOpacity(DSColor::Semantic::error().resolved(), 0.1));
    }
};

// The prompt editor's background: a rounded field with a thin outline.
class EditorField : public QWidget {
public:
    explicit EditorField(QWidget* parent = nullptr)
        : QWidget(parent)
    {
        DSPaint::repaintOnStyleChanges(this);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF r(rect());
        DSPaint::fill(painter, DSPaint::roundedRect(r, 8), DSColor::surface().resolved());
        DSPaint::strokeInside(painter, r, 8, DSColor::surfaceSubtle().resolved(), 1);
    }
};

// Called once when the editor is made and again after each appearance change, because the colours
// are set on the editor and not looked up in a paint method here.
void styleEditor(QPlainTextEdit* editor)
{
    DSPaint::plainFieldColors(editor);
}

} // namespace

// ---- QuickActionChip ----

QuickActionChip::QuickActionChip(const AIQuickAction& action, QWidget* parent)
    : QAbstractButton(parent)
    , m_action(action)
    , m_selection(new DSAnimatedValue(this, 0))
    , m_hover(new DSAnimatedValue(this, 0))
{
    setText(t(action.labelKey));
    setAttribute(Qt::WA_Hover);
    // Hover only moves an animated value between 0 and 1; paintEvent turns that value into
    // colours.
    m_pointer = new DSHover(this, [this](bool hovered) { m_hover->animateTo(hovered ? 1 : 0, chipAnimation()); });
    // The chip keeps exactly its sizeHint, so the width measured there is the width painted.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    DSPaint::repaintOnStyleChanges(this);
}

bool QuickActionChip::isHovered() const
{
    return m_pointer->hovered();
}

// Selection follows the editor's text through refresh, not the click itself. The flag changes at
// once, while the animated value catches up.
void QuickActionChip::setSelected(bool selected)
{
    // refresh calls this for every chip on each text change; without the early return the fade
    // would be started again each time.
    if (selected == m_selected)
        return;
    m_selected = selected;
    m_selection->animateTo(selected ? 1 : 0, chipAnimation());
}

// The sums mirror the insets used in paintEvent, so both must change together. A text 60.2 wide
// gives 14 + 14 + 6 + 60.2 + 14 = 108.2, rounded up to 109 so that the last letter is not cut; a
// font 15 high gives 8 + 15 + 8 = 31.
QSize QuickActionChip::sizeHint() const
{
    const QFontMetricsF metrics(chipFont());
    const qreal width = 14 + chipIconSide + 6 + metrics.horizontalAdvance(text()) + 14;
    const qreal height = 8 + std::max(chipIconSide, metrics.height()) + 8;
    return QSize(int(std::ceil(width)), int(std::ceil(height)));
}

// Colours are mixed anew on each paint from the two animated values, so a chip caught halfway
// through a fade shows an in-between colour.
void QuickActionChip::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    DSPaint::fadeWhenDisabled(painter, this);
    const qreal selected = m_selection->value();
    const qreal hover = m_hover->value();
    const QRectF r(rect());

    // Hover lifts the fill factor from 0.5 to 0.8 and the border factor from 0.3 to 0.5. It acts
    // on the idle colours only, so it has no effect once a chip is fully selected.
    const QColor idleFill = withOpacity(DSColor::surfaceSubtle().resolved(), 0.5 + 0.3 * hover);
    const QColor idleBorder = withOpacity(DSColor::border().resolved(), 0.3 + 0.2 * hover);
    const QColor fill = mix(idleFill, DSColor::Brand::subtle().resolved(), selected);
    const QColor border = mix(idleBorder, withOpacity(DSColor::Brand::base().resolved(), 0.3), selected);
    const QColor ink = mix(DSColor::textSecondary().resolved(), DSColor::Brand::text().resolved(), selected);

    DSPaint::fill(painter, DSPaint::roundedRect(r, 12), fill);
    DSPaint::strokeInside(painter, r, 12, border, 1);

    // The icon's box is centred by height: in a chip 31 high it starts at (31 - 14) / 2 = 8.5.
    const QRectF icon(14, (r.height() - chipIconSide) / 2, chipIconSide, chipIconSide);
    Symbols::paint(painter, icon, m_action.icon, 12, ink);
    painter.setFont(chipFont());
    painter.setPen(ink);
    // The text starts at 14 + 14 + 6 = 34, right after the icon and its gap.
    painter.drawText(r.adjusted(14 + chipIconSide + 6, 0, -14, 0), Qt::AlignLeft | Qt::AlignVCenter, text());
}

// ---- AIPromptSheet ----

const std::vector<AIQuickAction>& AIPromptSheet::quickActions()
{
    // The position in this list is the index that chooseQuickAction takes and the number in the
    // chip's object name. Labels are translation keys, while prompts are sent as they stand here.
    // Each prompt must differ from the others, since refresh marks a chip by comparing its prompt
    // with the editor's text.
    static const std::vector<AIQuickAction> actions = {
        {"aiPrompt.summary", QStringLiteral("Summarize in 3-5 sentences"), QStringLiteral("text.justify.leading")},
        {"aiPrompt.keyPoints", QStringLiteral("Extract key points as bullet list"), QStringLiteral("list.bullet")},
        {"aiPrompt.actionItems", QStringLiteral("Extract action items as a checklist"), QStringLiteral("checklist")},
        {"aiPrompt.grammarFix",
            QStringLiteral("Clean up this dictated text: fix grammar and punctuation, remove filler words and speech "
                           "disfluencies, keep the meaning and tone intact"),
            QStringLiteral("textformat.abc")},
        {"aiPrompt.formal", QStringLiteral("Rewrite in formal professional style"), QStringLiteral("building.2")},
        {"aiPrompt.formatEmail", QStringLiteral("Format as a professional email with greeting, body, and sign-off"),
            QStringLiteral("envelope")},
        {"aiPrompt.casual", QStringLiteral("Rewrite in casual conversational style"), QStringLiteral("face.smiling")},
        {"aiPrompt.shorten", QStringLiteral("Make 50% shorter while keeping key information"),
            QStringLiteral("arrow.down.right.and.arrow.up.left")},
        {"aiPrompt.translateToEN", QStringLiteral("Translate to English"), QStringLiteral("globe")},
    };
    return actions;
}

// The record may be null, in which case an empty text is sent, and the handler may be empty, in
// which case the answer is not passed on. The sheet shares ownership of the record, so it stays
// alive while the sheet does.
AIPromptSheet::AIPromptSheet(std::shared_ptr<TranscriptionRecord> record, ResultHandler onResult, QWidget* parent)
    : QDialog(parent)
    , m_record(std::move(record))
    , m_onResult(std::move(onResult))
{
    setObjectName(QStringLiteral("aiPromptSheet"));
    // Blocks input to the parent window only, not to the program's other windows.
    setWindowModality(Qt::WindowModal);
    setWindowTitle(t("aiPrompt.title"));
    setFixedSize(480, 440);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Header: symbol and title, the close button.
    auto* header = new QHBoxLayout;
    header->setContentsMargins(20, 14, 20, 14);
    header->setSpacing(6);
    header->addWidget(new DSSymbol(QStringLiteral("sparkles"), 14, DSColor::Brand::base, QSize(16, 16)));
    header->addWidget(new DSText(t("aiPrompt.title"), DSFont::rowTitle(), DSColor::textPrimary));
    header->addStretch(1);
    auto* close = new PanelButton(QSize(24, 24), [](QPainter& painter, const QRectF& rect, const PanelButton&) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(DSColor::surfaceSubtle().resolved());
        painter.drawEllipse(rect);
        Symbols::paint(
            painter, rect.adjusted(6, 6, -6, -6), QStringLiteral("xmark"), 11, DSColor::textSecondary().resolved());
    });
    close->setObjectName(QStringLiteral("aiPromptClose"));
    close->setAccessibleName(t("common.close"));
    // A click on the close button does not take the keyboard focus from the editor.
    close->setFocusPolicy(Qt::NoFocus);
    connect(close, &QAbstractButton::clicked, this, &AIPromptSheet::reject);
    header->addWidget(close);
    m_close = close;
    column->addLayout(header);
    column->addWidget(new DSDivider);

    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    // The body takes the width of the viewport, so chips and prompt wrap there; sideways scrolling
    // is switched off below.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    DSPaint::slimScrollIndicator(scroll->verticalScrollBar());
    auto* body = new QWidget;
    body->setAutoFillBackground(false);
    auto* bodyColumn = new QVBoxLayout(body);
    bodyColumn->setContentsMargins(20, 20, 20, 20);
    bodyColumn->setSpacing(16);

    // Quick actions.
    auto* quick = new QVBoxLayout;
    quick->setSpacing(10);
    QFont sectionFont = DSFont::inter(12, DSFont::Weight::bold);
    sectionFont.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
    quick->addWidget(new DSText(t("aiPrompt.quickActions").toUpper(), sectionFont, DSColor::textTertiary));
    auto* hint = new DSText(t("aiPrompt.clickToFill"), DSFont::inter(12), DSColor::textTertiary);
    // 440 is the sheet's width of 480 less the body's margins of 20 on each side.
    hint->setWrapping(440, 2, Qt::AlignLeft | Qt::AlignTop);
    quick->addWidget(hint);
    auto* chipArea = new QWidget;
    auto* flow = new FlowLayout(8, chipArea);
    flow->setContentsMargins(0, 0, 0, 0);
    const auto& actions = quickActions();
    for (int i = 0; i < int(actions.size()); ++i) {
        auto* chip = new QuickActionChip(actions[size_t(i)], chipArea);
        chip->setObjectName(QStringLiteral("aiPromptChip%1").arg(i));
        // The index is captured by value, so each chip keeps its own after the loop has moved on.
        connect(chip, &QAbstractButton::clicked, this, [this, i] { chooseQuickAction(i); });
        flow->addWidget(chip);
        m_chips.append(chip);
    }
    quick->addWidget(chipArea);
    bodyColumn->addLayout(quick);
    bodyColumn->addWidget(new DSDivider);

    // The prompt editor.
    auto* custom = new QVBoxLayout;
    custom->setSpacing(8);
    custom->addWidget(new DSText(t("aiPrompt.customPrompt"), DSFont::sectionTitle(), DSColor::textSecondary));
    auto* field = new EditorField;
    auto* fieldLayout = new QVBoxLayout(field);
    fieldLayout->setContentsMargins(10, 10, 10, 10);
    m_editor = new QPlainTextEdit(field);
    m_editor->setObjectName(QStringLiteral("aiPromptEditor"));
    m_editor->setFrameShape(QFrame::NoFrame);
    m_editor->setFont(DSFont::body());
    m_editor->viewport()->setAutoFillBackground(false);
    // The padding comes from the field's layout; a document margin would be added to it and upset
    // the height computed below.
    m_editor->document()->setDocumentMargin(0);
    m_editor->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_editor->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_editor->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_editor->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    styleEditor(m_editor);
    // The editor is as tall as its text, at least 60 points (80 with the
    // field's padding); the sheet's scroll area takes what does not fit.
    const auto fitEditor = [editor = m_editor] {
        // For a plain text edit the document's height counts lines, not pixels, hence the factor.
        // With a line spacing of 18 and no frame, five lines give 90 + 0 + 6 = 96, while two give
        // 42 and are raised to 60.
        const qreal text = editor->document()->size().height() * QFontMetricsF(editor->font()).lineSpacing();
        const int frame
            = editor->frameWidth() * 2 + editor->contentsMargins().top() + editor->contentsMargins().bottom();
        editor->setFixedHeight(std::max(60, int(std::ceil(text)) + frame + 6));
    };
    // This signal also comes when a new width wraps the lines differently, which a change of text
    // alone would not cover.
    connect(
        m_editor->document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, m_editor, fitEditor);
    // The signal reports changes only, so the first height has to be set by hand.
    fitEditor();
    fieldLayout->addWidget(m_editor);
    field->setMinimumHeight(80);
    custom->addWidget(field);
    bodyColumn->addLayout(custom);
    // Typing and setPrompt both end here, so a prompt filled in by a chip needs no refresh of its
    // own.
    connect(m_editor, &QPlainTextEdit::textChanged, this, &AIPromptSheet::refresh);
    // With the editor as the context object the connection ends when the editor goes, so the
    // captured pointer is not used after that.
    connect(&Appearance::shared(), &Appearance::changed, m_editor, [editor = m_editor] { styleEditor(editor); });

    // The failure banner.
    m_errorBanner = new ErrorBanner;
    m_errorBanner->setObjectName(QStringLiteral("aiPromptError"));
    auto* errorLayout = new QVBoxLayout(m_errorBanner);
    errorLayout->setContentsMargins(10, 10, 10, 10);
    m_errorText = new ElidedText(DSFont::caption(), DSColor::Semantic::error, 6, m_errorBanner);
    m_errorText->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    errorLayout->addWidget(m_errorText);
    m_errorBanner->hide();
    bodyColumn->addWidget(m_errorBanner);
    bodyColumn->addStretch(1);
    scroll->setWidget(body);
    // Needed a second time: setWidget turns the body's background filling on, which would cover
    // the colour painted by the sheet.
    body->setAutoFillBackground(false);
    m_scroll = scroll;
    column->addWidget(scroll, 1);
    column->addWidget(new DSDivider);

    // Footer: progress, Cancel and Apply.
    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(20, 14, 20, 14);
    footer->setSpacing(12);
    m_progressRow = new QWidget;
    m_progressRow->setObjectName(QStringLiteral("aiPromptProgress"));
    auto* progress = new QHBoxLayout(m_progressRow);
    progress->setContentsMargins(0, 0, 0, 0);
    progress->setSpacing(8);
    progress->addWidget(new SpinnerMark(14));
    progress->addWidget(new DSText(t("aiPrompt.processing"), DSFont::caption(), DSColor::textSecondary));
    m_progressRow->hide();
    footer->addWidget(m_progressRow);
    footer->addStretch(1);
    const QString cancelTitle = t("common.cancel");
    const QFontMetricsF cancelMetrics(DSFont::labelMedium());
    // The button has a fixed size, so its width is measured from the translated title: 41.3
    // becomes 42, plus 16 makes 58. The font must be the one the painting lambda sets.
    auto* cancel = new PanelButton(QSize(int(std::ceil(cancelMetrics.horizontalAdvance(cancelTitle))) + 16, 28),
        [](QPainter& painter, const QRectF& rect, const PanelButton& self) {
            painter.setFont(DSFont::labelMedium());
            painter.setPen(DSColor::textSecondary().resolved());
            painter.drawText(dsLabelCentered(rect), Qt::AlignCenter, self.text());
        });
    cancel->setText(cancelTitle);
    cancel->setObjectName(QStringLiteral("aiPromptCancel"));
    connect(cancel, &QAbstractButton::clicked, this, &AIPromptSheet::reject);
    footer->addWidget(cancel);
    m_cancel = cancel;
    auto* applyButton = new BrandButton(t("common.apply"), BrandButtonStyle::gold);
    applyButton->setObjectName(QStringLiteral("aiPromptApply"));
    connect(applyButton, &QAbstractButton::clicked, this, &AIPromptSheet::apply);
    footer->addWidget(applyButton);
    m_apply = applyButton;
    column->addLayout(footer);

    DSPaint::repaintOnStyleChanges(this);
    // Must come after all the widgets exist, since it touches the chips, Apply, the progress row
    // and the banner. With the editor still empty it leaves Apply disabled.
    refresh();
    m_editor->setFocus();
}

AIPromptSheet::~AIPromptSheet() = default;

QString AIPromptSheet::prompt() const
{
    return m_editor->toPlainText();
}

// Replaces whatever was typed and clears the editor's undo history. The cursor goes to the end so
// that the user can go on writing after the filled-in text.
void AIPromptSheet::setPrompt(const QString& prompt)
{
    m_editor->setPlainText(prompt);
    m_editor->moveCursor(QTextCursor::End);
}

bool AIPromptSheet::canApply() const
{
    // Trimming is for this test only: a prompt of nothing but spaces or line breaks is refused,
    // any other is sent with its outer spaces kept.
    return !m_processing && !prompt().trimmed().isEmpty();
}

// Only fills the editor; nothing is sent until Apply. An index outside the list is ignored.
void AIPromptSheet::chooseQuickAction(int index)
{
    if (index < 0 || index >= int(quickActions().size()))
        return;
    setPrompt(quickActions()[size_t(index)].prompt);
}

void AIPromptSheet::apply()
{
    // The disabled button is not enough, because the Return key comes here directly. The test also
    // keeps a second request from starting while one is under way.
    if (!canApply())
        return;
    // The editor stays open for typing during the request, so the handler must get this copy and
    // not the text at the time of the answer.
    const QString sent = prompt();
    // The label is the same one even when the prompt came from a chip.
    const QString label = t("aiPrompt.custom");
    m_processing = true;
    // Clearing the old failure lets the refresh below hide the banner, so that another failure
    // counts as new and is scrolled to again.
    m_error.reset();
    // The number ties the coming answer to this press of Apply; process compares it with the
    // current one.
    const quint64 request = ++m_request;
    refresh();
    // The sheet may be gone before the task starts, so the task holds a guarded pointer and not a
    // bare one.
    QPointer<AIPromptSheet> self(this);
    TaskHandle::start([self, request, sent, label](CancellationToken) -> QCoro::Task<void> {
        if (self)
            co_await self->process(request, sent, label);
    });
}

// The parameters are taken by value because they must outlive the wait for the service. After that
// wait the sheet may have been deleted, so everything goes through the guarded pointer until it
// has been checked.
QCoro::Task<void> AIPromptSheet::process(quint64 request, QString sent, QString label)
{
    QPointer<AIPromptSheet> self(this);
    // The text as it is now, not as it was when the sheet opened.
    const QString text = m_record ? m_record->text() : QString();
    // A normal return fills result, an exception fills failure. Both are locals, so nothing in the
    // sheet is touched before the check after the wait.
    std::optional<CommandTestResult> result;
    QString failure;
    try {
        result = co_await CommandsService::shared().processText(text, sent, modelPreference);
    } catch (const CommandsServiceError& error) {
        failure = error.errorDescription();
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    // Closed, cancelled or superseded meanwhile: the answer belongs to nobody.
    if (!self || self->m_request != request)
        co_return;
    if (result) {
        // Abandon first: whatever the handler does, nothing of this request runs again.
        ++self->m_request;
        if (self->m_onResult)
            self->m_onResult(*result, sent, label);
        // The handler may have deleted the sheet, so the pointer is tested again before closing.
        if (self)
            self->QDialog::accept();
        co_return;
    }
    // The prompt is left as it was, and clearing the processing flag enables Apply again for
    // another try.
    self->m_error = t("aiPrompt.failedPrefix") + QLatin1Char(' ') + failure;
    self->m_processing = false;
    self->refresh();
}

// The close button, Cancel and Escape all end here. With request 4 under way the number becomes 5,
// so process finds 4 out of date and returns without calling the handler. The call to the service
// is not stopped here.
void AIPromptSheet::reject()
{
    // Leaving abandons the request under way: its answer is dropped.
    ++m_request;
    m_processing = false;
    QDialog::reject();
}

// Brings the widgets in line with the prompt, the processing flag and the error, and must be
// called after any of these changes. Only the text does so by itself, through textChanged;
// repeated calls do no harm.
void AIPromptSheet::refresh()
{
    const QString current = prompt();
    for (QuickActionChip* chip : std::as_const(m_chips)) {
        // The comparison is exact: changing one character of a filled-in prompt clears its chip,
        // and restoring it marks the chip again.
        chip->setSelected(current == chip->action().prompt);
        chip->setEnabled(!m_processing);
    }
    m_apply->setEnabled(canApply());
    m_progressRow->setVisible(m_processing);
    // Has to be read before the banner is shown below, or it would always be false. It keeps later
    // refreshes, such as those from typing, from scrolling the user back to a failure already on
    // view.
    const bool newFailure = m_error && !m_errorBanner->isVisible();
    m_errorText->setText(m_error.value_or(QString()));
    // Typing does not remove the banner; it stays until the next Apply clears the error.
    m_errorBanner->setVisible(m_error.has_value());
    if (newFailure) {
        // The banner sits below the editor: bring it into view once laid out.
        QPointer<AIPromptSheet> self(this);
        // The banner has no final position until the layout has run, so the scrolling is queued
        // for the event loop.
        QMetaObject::invokeMethod(
            this,
            [self] {
                // By the time this runs the sheet may be gone or a new Apply may have hidden the
                // banner.
                if (self && self->m_errorBanner->isVisible())
                    self->m_scroll->ensureWidgetVisible(self->m_errorBanner, 0, 0);
            },
            Qt::QueuedConnection);
    }
}

// Sees only the keys that the focused widget has not used itself: a Return typed in the editor
// becomes a line break there.
void AIPromptSheet::keyPressEvent(QKeyEvent* event)
{
    // Enter on the number pad carries the keypad modifier; masking it out lets that key count as a
    // plain one. With Shift, Ctrl or Alt held, the keys go to QDialog instead.
    const auto modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if (modifiers == Qt::NoModifier && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        // Return is Apply's key; it does nothing while Apply is disabled.
        apply();
        return;
    }
    if (modifiers == Qt::NoModifier && event->key() == Qt::Key_Escape) {
        reject();
        return;
    }
    QDialog::keyPressEvent(event);
}

// This colour is the background of the scrolled part as well, since the viewport and the body do
// not fill their own.
void AIPromptSheet::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), DSColor::surfaceElevated().resolved());
}
