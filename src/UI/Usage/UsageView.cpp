/*
 * Builds the page's header and four stacked content views once, then keeps them in step with the
 * model the page owns. Controls call the model, the model emits changed, and refresh() updates
 * menus, switcher, chip and the view that contentState() names. The constructor has to build the
 * header and the stack before its first refresh(), which uses their pointers unchecked. Loading
 * starts with the first showEvent(), not with construction. The statistics are not updated in
 * place: their widgets are replaced when a signature of the shown data changes, and a change that
 * follows the first build waits for the event loop.
 */
#include "UI/Usage/UsageView.h"

#include "Async/TaskHandle.h"
#include "Features/Usage/UsageFormat.h"
#include "Localization/InterfaceLocale.h"
#include "Localization/LocalizationManager.h"
#include "Platform/Symbols/Symbols.h"
#include "UI/DesignSystem/Components/DSButton.h"
#include "UI/DesignSystem/Components/DSText.h"
#include "UI/DesignSystem/Modifiers/DSFocusKeeper.h"
#include "UI/DesignSystem/Modifiers/DSKeyboardFocus.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Modifiers/DSScreenPlacement.h"
#include "UI/DesignSystem/Modifiers/DSSurface.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"
#include "UI/Usage/UsageChart.h"
#include "UI/Usage/UsageFilterDropdown.h"

#include <QActionGroup>
#include <QDateEdit>
#include <QTimer>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtMath>

namespace {

// A text field in the page's colours: the subtle surface, primary text and a
// brand-tinted selection.
void styleField(QWidget* field)
{
    // Starts from the field's own palette, so roles not listed here keep their colours. All three
    // groups are set because Qt picks the group from the widget's state; with only Active set, the
    // field would change colour when its window loses focus. The colours are stored as resolved
    // values, so this has to run again after a theme change.
    QPalette palette = field->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Base, DSColor::surfaceSubtle().resolved());
        palette.setColor(group, QPalette::Button, DSColor::surfaceSubtle().resolved());
        palette.setColor(group, QPalette::Window, DSColor::surface().resolved());
        palette.setColor(group, QPalette::Text, DSColor::textPrimary().resolved());
        palette.setColor(group, QPalette::ButtonText, DSColor::textSecondary().resolved());
        palette.setColor(group, QPalette::WindowText, DSColor::textSecondary().resolved());
        palette.setColor(group, QPalette::Highlight, DSColor::opacity(DSColor::Brand::base(), 0.35).resolved());
        palette.setColor(group, QPalette::HighlightedText, DSColor::textPrimary().resolved());
    }
    field->setPalette(palette);
}

QString t(const char* key)
{
    return LocalizationManager::shared().t(QString::fromLatin1(key));
}

// A thin horizontal rule in the separator colour.
class Rule : public QWidget {
public:
    explicit Rule(qreal opacity, QWidget* parent = nullptr)
        : QWidget(parent)
        , m_opacity(opacity)
    {
        // One pixel high and as wide as the layout allows, so a rule needs no width from its
        // caller.
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        // The colour is resolved on each paint, so a repaint is enough to pick up a changed theme.
        p.fillRect(rect(), DSColor::opacity(DSColor::border(), m_opacity).resolved());
    }

private:
    qreal m_opacity;
};

// One segment of the metric switcher.
class MetricSegment : public QAbstractButton {
public:
    MetricSegment(UsageMetric metric, bool selected, QWidget* parent)
        : QAbstractButton(parent)
        , m_metric(metric)
        , m_selected(selected)
    {
        new DSHover(this);
        // The title is painted by hand and never set as the button's text, so assistive tools need
        // it as an accessible name. setSelected() repeats this for the case of a new interface
        // language.
        setAccessibleName(title(metric));
        // Same radius as the rounded fill in paintEvent(); change the two together.
        DSKeyboardFocus::setShape(this, 6);
    }
    UsageMetric metric() const { return m_metric; }
    // Shown again in place (selection, interface language): a segment that
    // holds the keyboard focus keeps it.
    void setSelected(bool selected)
    {
        // The width follows the title, so a new language needs updateGeometry() for the layout to
        // ask sizeHint() again. The selection changes only colours, for which update() is enough.
        m_selected = selected;
        setAccessibleName(title(m_metric));
        updateGeometry();
        update();
    }
    QSize sizeHint() const override
    {
        // Left margin 10, icon 12, gap 4, text, right margin 10: a title 40 pixels wide gives 76 ×
        // 24. The font has to match the one in paintEvent(), or the measured width would not fit
        // the drawn text.
        const int text = QFontMetrics(DSFont::system(11, DSFont::Weight::semibold)).horizontalAdvance(title(m_metric));
        return QSize(10 + 12 + 4 + text + 10, 5 + 14 + 5);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        DSPaint::fadeWhenDisabled(p, this);
        if (m_selected) {
            QPainterPath path;
            path.addRoundedRect(QRectF(rect()), 6, 6);
            p.fillPath(path, DSColor::Brand::base().resolved());
        }
        // White is fixed for the selected segment because it sits on the brand fill; otherwise the
        // text and icon take the theme's secondary colour.
        const QColor fg = m_selected ? QColor(Qt::white) : DSColor::textSecondary().resolved();
        // The icon box is centred vertically: at a height of 24 its top is 12 - 6 = 6. The leading
        // :: is needed because QAbstractButton::icon() hides the free function of that name inside
        // this class.
        Symbols::paint(p, QRectF(10, height() / 2.0 - 6, 12, 12), ::icon(m_metric), 10, fg);
        p.setPen(fg);
        p.setFont(DSFont::system(11, DSFont::Weight::semibold));
        // The text starts at 26, which is the 10 + 12 + 4 that sizeHint() reserves for margin,
        // icon and gap.
        p.drawText(QRectF(26, 0, width() - 26, height()), Qt::AlignVCenter | Qt::AlignLeft, title(m_metric));
    }

private:
    UsageMetric m_metric;
    bool m_selected;
};

} // namespace

UsageView::UsageView(
    ModelContext& context, UsageModel::MetricsProvider metrics, UsageModel::UserIdProvider userId, QWidget* parent)
    : QWidget(parent)
    , m_model(context, std::move(metrics), std::move(userId))
{
    setObjectName(QStringLiteral("usage.screen"));
    setMinimumWidth(500);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    buildHeader(layout);
    layout->addWidget(new Rule(0.5, this));

    m_content = new QStackedWidget(this);
    // The content views are made without a parent; m_content takes ownership of them in
    // addWidget(). Their order in the stack carries no meaning, since refresh() picks a view by
    // pointer.
    m_loading = new QWidget;
    m_loading->setObjectName(QStringLiteral("usage.loading"));
    {
        auto* box = new QVBoxLayout(m_loading);
        box->setSpacing(16);
        box->addStretch();
        auto* bar = new QProgressBar;
        // An equal minimum and maximum of 0 makes QProgressBar show a busy indicator, as the page
        // has no progress figure to display.
        bar->setRange(0, 0);
        bar->setTextVisible(false);
        bar->setFixedSize(120, 6);
        box->addWidget(bar, 0, Qt::AlignHCenter);
        box->addWidget(new DSText(t("common.loading"), DSFont::body(), DSColor::textSecondary), 0, Qt::AlignHCenter);
        box->addStretch();
    }
    // Passing true for retry also makes placeholder() set m_errorText, which refresh() needs later
    // to show the message. The detail starts empty and is filled in there.
    m_error = placeholder(QStringLiteral("exclamationmark.triangle"), t("common.error"), QString(), true);
    m_empty = placeholder(QStringLiteral("chart.bar.xaxis"), t("usage.noData"), t("usage.noDataDetails"), false);
    m_empty->setObjectName(QStringLiteral("usage.empty"));
    m_statsArea = new QScrollArea;
    m_statsArea->setObjectName(QStringLiteral("usage.statistics"));
    // The statistics page is stretched to the viewport's width, which goes with the horizontal
    // scroll bar being switched off below.
    m_statsArea->setWidgetResizable(true);
    m_statsArea->setFrameShape(QFrame::NoFrame);
    m_statsArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_statsArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    DSPaint::slimScrollIndicator(m_statsArea->verticalScrollBar());
    m_statsArea->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    // Neither the viewport nor the stack fills its background, so the canvas colour from
    // paintEvent() shows through.
    m_statsArea->viewport()->setAutoFillBackground(false);
    m_content->setAutoFillBackground(false);
    m_content->addWidget(m_loading);
    m_content->addWidget(m_error);
    m_content->addWidget(m_statsArea);
    m_content->addWidget(m_empty);
    layout->addWidget(m_content, 1);

    // refresh() is called once by hand so that labels, menus and the visible view are set before
    // the model's first signal. It also creates the metric segments, which is why the tab order is
    // laid after it.
    connect(&m_model, &UsageModel::changed, this, &UsageView::refresh);
    refresh();
    layTabRoad();
}

void UsageView::setDismissAction(std::function<void()> dismiss)
{
    // Exactly one of the two header buttons is left unhidden: close with a dismiss action, back
    // without one. An empty function therefore brings the back button back. Both pointers come
    // from buildHeader(), which starts in the back state.
    m_dismiss = std::move(dismiss);
    m_closeButton->setVisible(bool(m_dismiss));
    m_backButton->setVisible(!m_dismiss);
}

void UsageView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), DSColor::canvas().resolved());
}

void UsageView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Showing a hidden page again must not repeat the initial load, so only the first show gets
    // past this point. The flag is set before the task starts, so a show event arriving in between
    // finds it already set.
    if (m_appeared)
        return;
    m_appeared = true;
    // The task gets a guarded pointer instead of this: if the page is gone before the task's body
    // runs, there is nothing to load and it ends.
    QPointer<UsageView> self(this);
    TaskHandle::start([self](CancellationToken) -> QCoro::Task<void> {
        if (self)
            co_await self->m_model.appear();
    });
}

void UsageView::buildHeader(QVBoxLayout* layout)
{
    auto* header = new QWidget(this);
    auto* column = new QVBoxLayout(header);
    column->setContentsMargins(32, 32, 32, 32);
    column->setSpacing(12);

    auto* titleRow = new QHBoxLayout;
    auto* back = new DSIconButton(QStringLiteral("chevron.left"), DSButtonVariant::secondary, DSButtonSize::sm, header);
    back->setToolTip(t("common.back"));
    back->setObjectName(QStringLiteral("usage.back"));
    connect(back, &QAbstractButton::clicked, this, &UsageView::backRequested);
    auto* close = new DSIconButton(QStringLiteral("xmark"), DSButtonVariant::secondary, DSButtonSize::sm, header);
    close->setToolTip(t("common.close"));
    close->setObjectName(QStringLiteral("usage.close"));
    // Hidden until setDismissAction() supplies something to run.
    close->hide();
    connect(close, &QAbstractButton::clicked, this, [this] {
        // Calling an empty std::function throws std::bad_function_call, hence the check.
        if (m_dismiss)
            m_dismiss();
    });
    m_backButton = back;
    m_closeButton = close;
    titleRow->addWidget(back, 0, Qt::AlignTop);
    titleRow->addWidget(close, 0, Qt::AlignTop);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(new DSText(t("usage.title"), DSFont::settingsTitle(), DSColor::textPrimary));
    titles->addWidget(new DSText(t("usage.subtitle"), DSFont::settingsSubtitle(), DSColor::textSecondary));
    titleRow->addLayout(titles);
    titleRow->addStretch();
    // This local hides the method refresh() for the rest of the function. The button asks the
    // model for a new load; the method of that name runs only through the model's changed signal.
    auto* refresh
        = new DSIconButton(QStringLiteral("arrow.clockwise"), DSButtonVariant::ghost, DSButtonSize::sm, header);
    refresh->setObjectName(QStringLiteral("usage.refresh"));
    m_refresh = refresh;
    connect(refresh, &QAbstractButton::clicked, this, [this] { m_model.startLoad(); });
    titleRow->addWidget(refresh, 0, Qt::AlignTop);
    column->addLayout(titleRow);

    auto* filters = new QHBoxLayout;
    filters->setSpacing(8);
    // The label is empty because rebuildMenus() sets it, along with the menu entries, in the
    // constructor's first refresh().
    m_periodMenu = new UsageFilterDropdown(QStringLiteral("calendar"), QString(), false, header);
    m_modeMenu = new UsageFilterDropdown(icon(UsageMode::all), title(UsageMode::all), false, header);
    m_periodMenu->setObjectName(QStringLiteral("usage.period"));
    m_modeMenu->setObjectName(QStringLiteral("usage.mode"));
    m_metricSwitcher = new DSSurface({[] { return DSColor::opacity(DSColor::themeSurface(), 0.6); }, 8,
                                         [] { return DSColor::opacity(DSColor::border(), 0.3); }, 1, std::nullopt},
        QMargins(3, 3, 3, 3), QBoxLayout::LeftToRight, header);
    // Left empty here. rebuildMetricSwitcher() creates the segments only while this layout has no
    // items, so adding anything else to it beforehand would keep them from being made.
    m_metricLayout = static_cast<DSSurface*>(m_metricSwitcher)->contentLayout();
    static_cast<DSSurface*>(m_metricSwitcher)->contentLayout()->setSpacing(2);
    filters->addWidget(m_periodMenu);
    filters->addWidget(m_modeMenu);
    filters->addWidget(m_metricSwitcher);
    filters->addStretch();
    column->addLayout(filters);

    // The chip naming the applied custom range, with its clear button.
    auto* bar = new DSSurface(
        {DSColor::Brand::subtle, 12, [] { return DSColor::opacity(DSColor::Brand::base(), 0.25); }, 1, std::nullopt},
        QMargins(10, 6, 10, 6), QBoxLayout::LeftToRight, header);
    bar->contentLayout()->setSpacing(8);
    bar->contentLayout()->addWidget(new DSSymbol(QStringLiteral("calendar"), 12, DSColor::Brand::text, QSize(14, 14)));
    // Text and visibility of the chip both come from refresh(): it is shown while custom dates are
    // in use and carries the same wording as the period menu.
    m_rangeText = new DSText(QString(), DSFont::inter(12, DSFont::Weight::medium), DSColor::Brand::text);
    m_rangeText->setObjectName(QStringLiteral("usage.customRangeText"));
    bar->contentLayout()->addWidget(m_rangeText);
    auto* clear = new QToolButton;
    clear->setAutoRaise(true);
    clear->setObjectName(QStringLiteral("usage.clearCustomRange"));
    clear->setToolTip(t("usage.clearCustomRange"));
    clear->setIcon(QIcon(QPixmap::fromImage(Symbols::image(
        QStringLiteral("xmark.circle.fill"), 12, DSColor::opacity(DSColor::Brand::text(), 0.7).resolved(), 2.0))));
    clear->setIconSize(QSize(12, 12));
    clear->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
    connect(clear, &QToolButton::clicked, this, [this] { m_model.clearCustomRange(); });
    bar->contentLayout()->addWidget(clear);
    m_rangeBar = bar;
    column->addWidget(bar, 0, Qt::AlignLeft);

    // The custom range popover.
    auto* popover = new QFrame(this, Qt::Popup);
    // The popover is a child of the page, so it is deleted with it although it opens as a window
    // of its own.
    popover->setFixedWidth(300);
    popover->setAutoFillBackground(true);
    auto* form = new QVBoxLayout(popover);
    form->setContentsMargins(16, 16, 16, 16);
    form->setSpacing(14);
    form->addWidget(new DSText(t("usage.custom"), DSFont::sectionTitle(), DSColor::textPrimary));
    // Both fields start at one edge: the labels take the wider one's width.
    const QFontMetricsF labelMetrics(DSFont::body());
    // Rounded up because the metrics are fractional and the labels get this as a fixed width.
    // Labels 38.2 and 51.6 wide give 52; labels 20 and 30 wide give the minimum of 44.
    const int labelWidth = qMax(44,
        qCeil(qMax(labelMetrics.horizontalAdvance(t("usage.from") + QLatin1Char(':')),
            labelMetrics.horizontalAdvance(t("usage.to") + QLatin1Char(':')))));
    // Adds one labelled date field to the form and returns the field. The captures by reference
    // hold because the lambda is only called within this function; start does no more than choose
    // the object name.
    auto dateRow = [&](const char* key, bool start) {
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        auto* label = new DSText(t(key) + QLatin1Char(':'), DSFont::body(), DSColor::textSecondary);
        label->setFixedWidth(labelWidth);
        row->addWidget(label);
        auto* edit = new QDateEdit;
        edit->setObjectName(start ? QStringLiteral("usage.from") : QStringLiteral("usage.to"));
        // The locale comes first, since the next line reads the short date format back from the
        // field's own locale.
        edit->setLocale(interfaceLocale());
        edit->setDisplayFormat(edit->locale().dateFormat(QLocale::ShortFormat));
        // Any day the field can hold: the chart clamps what it draws.
        edit->setDateRange(QDate(100, 1, 1), QDate(9999, 12, 31));
        edit->setFont(DSFont::body());
        // styleField() stores resolved colours in the palette, so it is handed over as a callback
        // to be run again when the style changes.
        DSPaint::followStyleChanges(edit, [edit] { styleField(edit); });
        row->addWidget(edit, 1);
        form->addLayout(row);
        return edit;
    };
    auto* from = dateRow("usage.from", true);
    auto* to = dateRow("usage.to", false);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* cancel = new DSButton(t("common.cancel"), std::nullopt, DSButtonVariant::secondary, DSButtonSize::sm);
    auto* apply = new DSBrandButton(t("billing.apply"), std::nullopt, DSButtonSize::sm);
    cancel->setObjectName(QStringLiteral("usage.cancel"));
    apply->setObjectName(QStringLiteral("usage.apply"));
    buttons->addWidget(cancel);
    buttons->addWidget(dsCenteredOnShape(apply));
    form->addLayout(buttons);
    // The fields are bound to the page's days: an edit is stored at once, and
    // Cancel (or a click outside) only closes the popover.
    connect(from, &QDateEdit::dateChanged, this, [this](QDate date) { m_model.setStartDate(date); });
    connect(to, &QDateEdit::dateChanged, this, [this](QDate date) { m_model.setEndDate(date); });
    connect(cancel, &QAbstractButton::clicked, popover, &QWidget::hide);
    // No dates are passed along: the dateChanged connections above have already stored them in the
    // model. Applying makes the model switch to that range, while Cancel leaves out this step.
    connect(apply, &QAbstractButton::clicked, this, [this, popover] {
        popover->hide();
        m_model.applyCustomRange();
    });
    m_popover = popover;
    // showCustomDatePopover() finds the two fields through these properties. They are stored as
    // QObject* and have to be read as exactly that type before the cast to QDateEdit.
    popover->setProperty("from", QVariant::fromValue<QObject*>(from));
    popover->setProperty("to", QVariant::fromValue<QObject*>(to));

    layout->addWidget(header);
}

void UsageView::showCustomDatePopover()
{
    auto* from = qobject_cast<QDateEdit*>(m_popover->property("from").value<QObject*>());
    auto* to = qobject_cast<QDateEdit*>(m_popover->property("to").value<QObject*>());
    // The fields are loaded from the model at each opening, so they show its current days. A day
    // that differs from the one displayed emits dateChanged, which passes the model's own value
    // back to its setter.
    from->setDate(m_model.startDate());
    to->setDate(m_model.endDate());
    // The surface colour is resolved anew at each opening, so the popover matches the theme in
    // force at that moment.
    QPalette palette = m_popover->palette();
    palette.setColor(QPalette::Window, DSColor::surface().resolved());
    m_popover->setPalette(palette);
    // Size and position are settled before show(), so the popover does not appear in one place and
    // then jump. The anchor is 6 pixels under the menu's lower left corner: for a menu 28 high,
    // the point 34 below its top.
    m_popover->adjustSize();
    DSScreenPlacement::place(m_popover, m_periodMenu->mapToGlobal(QPoint(0, m_periodMenu->height() + 6)), m_periodMenu);
    m_popover->show();
}

QString UsageView::periodLabel() const
{
    if (!m_model.useCustomDates())
        return LocalizationManager::shared().t(titleKey(m_model.selectedPeriod()));
    // The two days may have been picked in either order, so the label sorts them itself.
    const QDate lower = std::min(m_model.startDate(), m_model.endDate());
    const QDate upper = std::max(m_model.startDate(), m_model.endDate());
    const QLocale locale = interfaceLocale();
    const QString withYear = QStringLiteral("MMM d, yyyy");
    // The first day carries its year only when the years differ. In English, 5 March 2024 and 1
    // February 2024 give "Feb 1 – Mar 5, 2024", while 20 December 2023 to 5 January 2024 gives
    // "Dec 20, 2023 – Jan 5, 2024".
    return locale.toString(lower, lower.year() == upper.year() ? QStringLiteral("MMM d") : withYear)
        + QStringLiteral(" \u2013 ") + locale.toString(upper, withYear);
}

QString UsageView::contentState() const
{
    // The order of the tests is the precedence. A running load hides an earlier error or earlier
    // statistics, and an error hides statistics. What is left, no load, no error and no
    // statistics, counts as empty. refresh() relies on this when it dereferences error() and
    // stats() without testing them again.
    if (m_model.isLoading())
        return QStringLiteral("loading");
    if (m_model.error())
        return QStringLiteral("error");
    if (m_model.stats())
        return QStringLiteral("stats");
    return QStringLiteral("empty");
}

void UsageView::rebuildMenus()
{
    const bool custom = m_model.useCustomDates();
    // The last argument is true when the filter differs from its default, that is for a custom
    // range or for a period other than all. The mode menu below follows the same rule.
    m_periodMenu->setContent(
        QStringLiteral("calendar"), periodLabel(), custom || m_model.selectedPeriod() != DatePeriod::all);
    QMenu* periods = m_periodMenu->menu();
    // Clearing deletes the actions the menu owns together with their connections, so repeated
    // refreshes do not pile up duplicate entries.
    periods->clear();
    for (DatePeriod period : kAllDatePeriods) {
        QAction* action = periods->addAction(LocalizationManager::shared().t(titleKey(period)));
        action->setCheckable(true);
        // While a custom range is in use no preset is ticked, even though selectedPeriod() still
        // returns one.
        action->setChecked(!custom && period == m_model.selectedPeriod());
        connect(action, &QAction::triggered, this, [this, period] { m_model.selectPeriod(period); });
    }
    periods->addSeparator();
    QAction* customEntry = periods->addAction(t("usage.custom"));
    customEntry->setCheckable(true);
    customEntry->setChecked(custom);
    // Choosing this entry only opens the popover; the range is applied from its Apply button.
    connect(customEntry, &QAction::triggered, this, [this] { showCustomDatePopover(); });

    const UsageMode mode = m_model.selectedMode();
    m_modeMenu->setContent(icon(mode), title(mode), mode != UsageMode::all);
    QMenu* modes = m_modeMenu->menu();
    modes->clear();
    for (UsageMode entry : kAllUsageModes) {
        QAction* action = modes->addAction(Symbols::icon(icon(entry)), title(entry));
        action->setCheckable(true);
        action->setChecked(entry == mode);
        // The entry is captured by value because the loop variable is gone by the time the action
        // is triggered.
        connect(action, &QAction::triggered, this, [this, entry] { m_model.selectMode(entry); });
    }
}

void UsageView::rebuildMetricSwitcher()
{
    // Made once; every refresh shows the selection on the same segments.
    if (m_metricLayout->count() == 0) {
        for (UsageMetric metric : kAllUsageMetrics) {
            auto* segment = new MetricSegment(metric, metric == m_model.selectedMetric(), m_metricSwitcher);
            // A click does not mark the segment itself. It changes the model, and the selection
            // returns through refresh() to the loop below, so the switcher shows what the model
            // holds.
            connect(segment, &QAbstractButton::clicked, this, [this, metric] { m_model.selectMetric(metric); });
            m_metricLayout->addWidget(segment);
        }
    }
    for (int i = 0; i < m_metricLayout->count(); ++i) {
        // MetricSegment has no Q_OBJECT macro, so qobject_cast is not available for it. Layout
        // items without a widget give null and are skipped.
        if (auto* segment = dynamic_cast<MetricSegment*>(m_metricLayout->itemAt(i)->widget()))
            segment->setSelected(segment->metric() == m_model.selectedMetric());
    }
    // A single day has no daily chart in buildStats(), so there is nothing for a metric to switch.
    m_metricSwitcher->setVisible(!m_model.isSingleDay());
}

void UsageView::refresh()
{
    rebuildMenus();
    rebuildMetricSwitcher();
    // Disabled during a load, so the button cannot ask for a second one on top of it.
    m_refresh->setEnabled(!m_model.isLoading());
    m_rangeBar->setVisible(m_model.useCustomDates());
    m_rangeText->setText(periodLabel());

    const QString state = contentState();
    if (state == QStringLiteral("loading")) {
        m_content->setCurrentWidget(m_loading);
    } else if (state == QStringLiteral("error")) {
        // The dereference holds because contentState() returns "error" only when error() tests
        // true.
        m_errorText->setText(*m_model.error());
        // Centred in the column, the text keeps the height of all its wrapped lines.
        m_errorText->setFixedSize(420, m_errorText->heightForWidth(420));
        m_content->setCurrentWidget(m_error);
    } else if (state == QStringLiteral("empty")) {
        m_content->setCurrentWidget(m_empty);
    } else {
        // The statistics are rebuilt only when what they show changes; a new metric or
        // selection only redraws the chart.
        const UsageStats& s = *m_model.stats();
        // Period and custom flag are part of the signature because the card's title and the
        // chart's presence depend on them: today and the last seven days can have equal totals and
        // still need different pages. The revision forces a rebuild when it moves while the totals
        // stay equal. The end reads like 0/12 for a preset period at revision 12.
        const QString signature = QString::fromUtf8(s.toJson()) + rawValue(m_model.selectedPeriod())
            + QString::number(m_model.useCustomDates()) + QLatin1Char('/')
            + QString::number(m_model.dailyDataRevision());
        // With no earlier page to keep on display, the first build happens at once.
        if (!m_statsArea->widget()) {
            m_statsSignature = signature;
            buildStatsContent();
        } else if (signature != m_statsSignature) {
            // A filter change announces itself several times in one go (the
            // filter, the points, the loading totals, the totals): the sections
            // are built once, on the next turn of the event loop, from what
            // holds by then. Until then the page shows what it showed.
            m_statsSignature = signature;
            // Further changes before the timer fires only replace the signature; the one pending
            // build reads the model when it runs and so gets the latest values.
            if (!m_statsBuildPending) {
                m_statsBuildPending = true;
                // Passing this as the context object drops the call if the page is destroyed
                // first.
                QTimer::singleShot(0, this, [this] {
                    m_statsBuildPending = false;
                    // By now a new load may have begun or failed, and buildStatsContent()
                    // dereferences stats() unchecked, so the state is tested again.
                    if (contentState() == QStringLiteral("stats"))
                        buildStatsContent();
                });
            }
        } else if (m_chart && !m_statsBuildPending) {
            // Reached when the signature is unchanged, for instance after a new metric. The chart
            // is null for a single day, and with a build pending it is about to be replaced, so
            // both cases are left out.
            m_chart->refresh();
        }
        m_content->setCurrentWidget(m_statsArea);
    }
}

void UsageView::buildStatsContent()
{
    // Replacing the page deletes the old chart with it, and buildStats() sets the pointer only
    // when it makes a new one. Without this reset a single day would leave it pointing at the
    // deleted chart.
    m_chart = nullptr;
    // QScrollArea::setWidget() deletes the previous page and switches on background filling for
    // the new one, which is why filling is turned off after this call and not in buildStats().
    m_statsArea->setWidget(buildStats(*m_model.stats()));
    // The page shows the canvas behind it.
    m_statsArea->widget()->setAutoFillBackground(false);
    // The widgets just built are new to the focus chain and have to be placed in it again.
    layTabRoad();
}

void UsageView::layTabRoad()
{
    // Controls join the window's road as they are made: the metric segments
    // after the content's views, the statistics each time they are built
    // anew. The road follows the reading order instead, top to bottom and
    // left to right: the header's rows, the custom range's chip, then the
    // content (the error's Retry, the statistics).
    QList<QWidget*> road {m_backButton, m_closeButton, m_refresh, m_periodMenu, m_modeMenu};
    road << DSFocusKeeper::tabStops(m_metricSwitcher, DSFocusKeeper::Order::built);
    road << DSFocusKeeper::tabStops(m_rangeBar, DSFocusKeeper::Order::built);
    road << DSFocusKeeper::tabStops(m_error, DSFocusKeeper::Order::built);
    road << m_statsArea;
    // widget() is null until the first statistics are built, and the constructor already calls
    // this method, so tabStops() has to accept null here.
    road << DSFocusKeeper::tabStops(m_statsArea->widget(), DSFocusKeeper::Order::built);
    DSFocusKeeper::layTabRoad(road);
}

QWidget* UsageView::sectionCard(const QString& title, const QString& icon, QWidget* content)
{
    // Returned without a parent, for the caller's layout to adopt. The content passed in becomes
    // part of the card and is deleted with it.
    auto* section = new QWidget;
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(4, 0, 0, 0);
    header->setSpacing(6);
    header->addWidget(new DSSymbol(icon, 12, DSColor::textSecondary, QSize(14, 14)));
    QFont titleFont = DSFont::system(12, DSFont::Weight::bold);
    titleFont.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
    header->addWidget(new DSText(title.toUpper(), titleFont, DSColor::textPrimary));
    header->addStretch();
    column->addLayout(header);
    auto* card = new DSSurface({DSColor::surface, 16, DSColor::surfaceSubtle, 0.5, DSShadow::md()},
        QMargins(16, 16, 16, 16), QBoxLayout::TopToBottom);
    card->contentLayout()->setSpacing(12);
    card->contentLayout()->addWidget(content);
    column->addWidget(card);
    return section;
}

QWidget* UsageView::statRow(const std::vector<std::pair<QString, QString>>& stats)
{
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // In each pair, first is the value and second its caption. Values and dividers get equal
    // stretch, so n values make 2n - 1 cells: three values in a row 500 wide give five cells of
    // about 100.
    for (size_t i = 0; i < stats.size(); ++i) {
        if (i > 0) {
            // The rule is one pixel high; this holder gives it a height of 36 to be centred in.
            auto* holder = new QWidget;
            holder->setFixedHeight(36);
            auto* box = new QVBoxLayout(holder);
            box->setContentsMargins(0, 0, 0, 0);
            box->addWidget(new Rule(0.15), 0, Qt::AlignVCenter);
            layout->addWidget(holder, 1);
        }
        auto* stat = new QWidget;
        auto* column = new QVBoxLayout(stat);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(4);
        QFont valueFont = DSFont::system(22, DSFont::Weight::bold);
        column->addWidget(new DSText(stats[i].first, valueFont, DSColor::textPrimary), 0, Qt::AlignHCenter);
        column->addWidget(new DSText(stats[i].second, DSFont::caption(), DSColor::textSecondary), 0, Qt::AlignHCenter);
        layout->addWidget(stat, 1);
    }
    return row;
}

QWidget* UsageView::buildStats(const UsageStats& s)
{
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(32, 32, 32, 32);
    column->setSpacing(20);

    // The custom range is tested first because a preset period stays selected underneath it. Any
    // period not named here falls through to the all-time title. The local variable hides the free
    // function titleKey() in this method.
    const char* titleKey = m_model.useCustomDates()     ? "usage.custom"
        : m_model.selectedPeriod() == DatePeriod::today ? "usage.todaysActivity"
        : m_model.selectedPeriod() == DatePeriod::week  ? "usage.last7days"
        : m_model.selectedPeriod() == DatePeriod::month ? "usage.last30days"
                                                        : "usage.allTime";
    column->addWidget(
        sectionCard(t(titleKey), m_model.isSingleDay() ? QStringLiteral("calendar") : QStringLiteral("chart.bar.xaxis"),
            statRow({{QString::number(s.totalSessions), t("usage.sessions")},
                {UsageFormat::formatNumber(s.totalWords), t("usage.words")},
                {UsageFormat::formatDuration(s.totalDurationMs), t("usage.duration")}})));
    // For a single day m_chart keeps the null that buildStatsContent() gave it, and refresh()
    // checks for that.
    if (!m_model.isSingleDay()) {
        m_chart = new UsageChart(m_model);
        column->addWidget(sectionCard(t("usage.dailyActivity"), QStringLiteral("calendar"), m_chart));
    }
    // The average duration passes through wholeMilliseconds() first, so that it can use the same
    // formatDuration() as the total above.
    column->addWidget(sectionCard(t("usage.averages"), QStringLiteral("divide.circle"),
        statRow({{UsageFormat::formatOneDecimal(s.averageWordsPerSession), t("usage.wordsPerSession")},
            {UsageFormat::formatDuration(UsageFormat::wholeMilliseconds(s.averageDurationMs)),
                t("usage.durationPerSession")}})));

    auto* note
        = new DSSurface({[] { return DSColor::opacity(DSColor::Semantic::success(), 0.1); }, 16, {}, 0, std::nullopt},
            QMargins(16, 16, 16, 16), QBoxLayout::LeftToRight);
    note->contentLayout()->setSpacing(8);
    note->contentLayout()->addWidget(
        new DSSymbol(QStringLiteral("lock.shield.fill"), 14, DSColor::Semantic::success, QSize(18, 18)));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    QFont headline = DSFont::body();
    headline.setWeight(QFont::Medium);
    texts->addWidget(new DSText(t("usage.privacyNote"), headline, DSColor::textPrimary));
    auto* detail = new DSText(t("usage.privacyNoteDetails"), DSFont::body(), DSColor::textSecondary);
    detail->setWrapping(520, 2, Qt::AlignLeft);
    texts->addWidget(detail);
    note->contentLayout()->addLayout(texts, 1);
    column->addWidget(note);
    // Takes up the spare height when the viewport is taller than the sections, which would
    // otherwise be spread apart.
    column->addStretch();
    return page;
}

QWidget* UsageView::placeholder(const QString& symbol, const QString& title, const QString& detail, bool retry)
{
    auto* view = new QWidget;
    auto* box = new QVBoxLayout(view);
    box->setSpacing(16);
    // This stretch and the one at the end share the spare height and so centre the block
    // vertically.
    box->addStretch();
    box->addWidget(new DSSymbol(symbol, 48, retry ? DSColor::foreground : DSColor::textTertiary, QSize(56, 56)), 0,
        Qt::AlignHCenter);
    box->addWidget(new DSText(title, DSFont::sectionTitle(), DSColor::textPrimary), 0, Qt::AlignHCenter);
    auto* text = new DSText(detail, DSFont::body(), DSColor::textSecondary);
    // The width of 420 is the one refresh() uses to compute the height of the error text; keep
    // them equal.
    text->setWrapping(420, 0, Qt::AlignHCenter);
    box->addWidget(text, 0, Qt::AlignHCenter);
    if (retry) {
        text->setObjectName(QStringLiteral("usage.errorText"));
        // Set only for the view with a retry button, so building the empty view afterwards leaves
        // the pointer on the error text.
        m_errorText = text;
        auto* button = new DSBrandButton(t("common.retry"), std::nullopt, DSButtonSize::md);
        button->setObjectName(QStringLiteral("usage.retry"));
        // Retry takes the same path as the header's refresh button. The resulting change of state,
        // not this handler, switches the view.
        connect(button, &QAbstractButton::clicked, this, [this] { m_model.startLoad(); });
        box->addWidget(button, 0, Qt::AlignHCenter);
    }
    box->addStretch();
    return view;
}
