/*
 * Supplies the widgets that settings pages are put together from: cards of rows, a page header and
 * two kinds of picker. The pickers know their choice as a QVariant that is looked up among their
 * items, not as an index. A choice made by the user goes through choose, which emits chosen only
 * when the value changes; setCurrent and setItems stay silent, so a page can write a value back
 * without starting a loop. A picker with many items opens a popup list that runs its own event
 * loop and returns the choice from exec, and after that loop the picker may no longer exist.
 */
#include "UI/Settings/SettingsBuildingBlocks.h"

#include "Localization/LocalizationManager.h"
#include "Platform/Appearance/Appearance.h"
#include "Platform/Symbols/Symbols.h"
#include "UI/DesignSystem/Components/DSFeedback.h"
#include "UI/DesignSystem/Modifiers/DSKeyboardFocus.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Modifiers/DSShapedWindow.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"
#include "UI/Theme/ThemeManager.h"

#include <QEventLoop>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QtMath>

#include <algorithm>

namespace {

// AbsoluteSpacing counts in pixels: 0.8 more between letters, whatever the font's size.
QFont trackedHeaderFont()
{
    QFont font = DSFont::sidebarHeader();
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
    return font;
}

// The corners of the pickers' inset shape.
constexpr qreal pickerRadius = 7;

// A function, not a stored colour, so that it can serve as a colour token: the palette is asked at
// each call and a changed theme is picked up.
AdaptiveColor themeSurface()
{
    return ThemeManager::palette().surface;
}

} // namespace

namespace SettingsColors {
AdaptiveColor orange()
{
    return DSColor::fixed(QColor::fromRgbF(0.92f, 0.62f, 0.22f));
}
AdaptiveColor green()
{
    return DSColor::fixed(QColor::fromRgbF(0.2f, 0.78f, 0.35f));
}
AdaptiveColor blue()
{
    return {QColor(0, 122, 255), QColor(10, 132, 255)};
}
} // namespace SettingsColors

void settingsStyleTextInput(QWidget* input)
{
    DSPaint::plainFieldColors(input);
}

SettingsSectionHeader::SettingsSectionHeader(const QString& title, QWidget* parent)
    : DSText(title.toUpper(), trackedHeaderFont(), DSColor::textSecondary, parent)
{
    setContentsMargins(8, 0, 0, 4);
}

SettingsCard::SettingsCard(QWidget* parent)
    : DSSurface(Look {DSColor::surface, DSRadius::xl, themeSurface, 0.5, DSShadow::card()}, QMargins(0, 0, 0, 0),
        QBoxLayout::TopToBottom, parent)
{
    contentLayout()->setSpacing(0);
}

// The divider belongs to the row below it and is stored with that row, or as null where there is
// none. The first row never gets one, so three rows added with dividers have two.
void SettingsCard::addRow(QWidget* row, bool divider)
{
    QWidget* rule = nullptr;
    if (divider && !m_rows.isEmpty()) {
        rule = new DSDivider;
        contentLayout()->addWidget(rule);
    }
    contentLayout()->addWidget(row);
    m_rows.append(std::pair<QWidget*, QWidget*>(rule, row));
}

// To be called after rows have been hidden or shown. A divider is visible only if its own row is
// and some row above it is too: with the first of three rows hidden, the second loses its divider
// and the third keeps its own.
void SettingsCard::refreshDividers()
{
    bool anyShownAbove = false;
    for (const auto& [rule, row] : m_rows) {
        // isHidden reports what was asked of the row itself; isVisible would be false for every
        // row while the card's window is not on screen.
        const bool shown = !row->isHidden();
        if (rule)
            rule->setVisible(shown && anyShownAbove);
        anyShownAbove = anyShownAbove || shown;
    }
}

SettingsRow::SettingsRow(
    const QString& icon, const QString& title, DSColorToken iconColor, QWidget* trailing, QWidget* parent)
    : QWidget(parent)
    , m_trailing(trailing)
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 4, 16, 4);
    layout->setSpacing(12);
    layout->addWidget(new DSSymbol(icon, 15, std::move(iconColor), QSize(24, 24)));
    m_title = new DSText(title, DSFont::inter(14, DSFont::Weight::regular), DSColor::textPrimary);
    layout->addWidget(m_title);
    // Pushes the trailing widget to the right edge; with a null trailing the title simply stays at
    // the left.
    layout->addStretch(1);
    if (trailing)
        layout->addWidget(trailing);
    setMinimumHeight(48);
}

SettingsNavigationRow::SettingsNavigationRow(const QString& icon, const QString& title, DSColorToken iconColor,
    const std::optional<QString>& value, QWidget* parent)
    : QAbstractButton(parent)
{
    setCursor(Qt::PointingHandCursor);
    // Not drawn by paintEvent, since the DSText below shows the title, but it gives the button a
    // name for assistive technology.
    setText(title);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 4, 16, 4);
    layout->setSpacing(12);
    layout->addWidget(new DSSymbol(icon, 15, std::move(iconColor), QSize(24, 24)));
    layout->addWidget(new DSText(title, DSFont::inter(14, DSFont::Weight::regular), DSColor::textPrimary));
    layout->addStretch(1);
    if (value)
        layout->addWidget(new DSText(*value, DSFont::inter(13, DSFont::Weight::semibold), DSColor::textSecondary));
    layout->addWidget(new DSSymbol(QStringLiteral("chevron.right"), 12, DSColor::textTertiary, QSize(12, 24)));
    // The labels and symbols cover the button and would receive the mouse in its place. This has
    // to come after the last child is added, because a child added later would not be included.
    for (QWidget* child : findChildren<QWidget*>())
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
    setMinimumHeight(48);
    // The row fills its card from edge to edge: its focus indicator goes inside it.
    const int inset = qCeil(DSFocusIndicator::outset);
    DSKeyboardFocus::setShape(this, DSRadius::md, QMargins(inset, inset, inset, inset));
}

// The layout sets the width; only a height below 48 is raised, as the 0 leaves the width alone.
QSize SettingsNavigationRow::sizeHint() const
{
    return layout()->sizeHint().expandedTo(QSize(0, 48));
}

// At rest nothing is painted and the card shows through. Pressed takes precedence over hovered,
// with twice the tint (0.08 against 0.04), and applies without the pointer too, as when Space is
// held.
void SettingsNavigationRow::paintEvent(QPaintEvent*)
{
    if (!m_hovered && !isDown())
        return;
    QPainter painter(this);
    painter.fillRect(rect(), DSColor::opacity(DSColor::textPrimary(), isDown() ? 0.08 : 0.04).resolved());
}

void SettingsNavigationRow::enterEvent(QEnterEvent* event)
{
    m_hovered = true;
    update();
    QAbstractButton::enterEvent(event);
}

void SettingsNavigationRow::leaveEvent(QEvent* event)
{
    m_hovered = false;
    update();
    QAbstractButton::leaveEvent(event);
}

SettingsRoundButton::SettingsRoundButton(const QString& symbol, qreal symbolSize, DSColorToken circle, QWidget* parent)
    : QAbstractButton(parent)
    , m_symbol(symbol)
    , m_symbolSize(symbolSize)
    , m_circle(std::move(circle))
{
    setFixedSize(28, 28);
    new DSHover(this);
    DSKeyboardFocus::setShape(this, DSRadius::full);
    DSPaint::repaintOnStyleChanges(this);
}

void SettingsRoundButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    DSPaint::fadeWhenDisabled(painter, this);
    QColor fill = m_circle().resolved();
    // darker(110) divides the colour's brightness by 1.1, a slight dimming while pressed.
    if (isDown())
        fill = fill.darker(110);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawEllipse(QRectF(rect()));
    Symbols::paint(painter, QRectF(rect()), m_symbol, m_symbolSize, DSColor::textSecondary().resolved());
}

// The context is moved into m_context before the body runs, so the body and the click handler read
// the member and not the argument. The symbol and tooltip are settled here once, while the handler
// asks closesWindow again at each click.
SettingsSubpageHeader::SettingsSubpageHeader(const QString& title, const QString& subtitle,
    const std::optional<QString>& icon, DSColorToken iconColor, SettingsPageContext context, QWidget* parent)
    : QWidget(parent)
    , m_context(std::move(context))
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto* line = new QHBoxLayout;
    line->setSpacing(12);
    const bool closes = closesWindow();
    m_button = new SettingsRoundButton(
        closes ? QStringLiteral("xmark") : QStringLiteral("chevron.left"), 13, DSColor::surfaceSubtle);
    auto& loc = LocalizationManager::shared();
    m_button->setToolTip(closes ? loc.t("common.close") : loc.t("common.back"));
    // With neither callback available a click does nothing.
    connect(m_button, &QAbstractButton::clicked, this, [this] {
        if (closesWindow())
            m_context.dismissWindow();
        else if (m_context.dismiss)
            m_context.dismiss();
    });
    line->addWidget(m_button);
    auto* titleBox = new QHBoxLayout;
    titleBox->setSpacing(8);
    if (icon)
        titleBox->addWidget(new DSSymbol(*icon, 18, std::move(iconColor), QSize(22, 22)));
    titleBox->addWidget(new DSText(title, DSFont::inter(22, DSFont::Weight::bold), DSColor::textPrimary));
    line->addLayout(titleBox);
    line->addStretch(1);
    column->addLayout(line);
    if (!subtitle.isEmpty()) {
        auto* sub = new DSText(subtitle, DSFont::inter(13, DSFont::Weight::regular), DSColor::textTertiary);
        // Under the title, past the round button and its spacing (the text
        // paints from its own left edge, so the row holds the indent).
        auto* subtitleRow = new QHBoxLayout;
        subtitleRow->setContentsMargins(m_button->sizeHint().width() + line->spacing(), 0, 0, 0);
        subtitleRow->addWidget(sub);
        column->addLayout(subtitleRow);
    }
}

// Both conditions are needed: a page opened directly but given no dismissWindow keeps the back
// arrow and goes through dismiss.
bool SettingsSubpageHeader::closesWindow() const
{
    return m_context.directOpen && bool(m_context.dismissWindow);
}

namespace {

// A picker's given width, or more where the chosen item's text needs it (a
// language's longer words for "System default"), up to half as much again:
// a device's long name is shortened past that.
void fitPickerWidth(SettingsPicker* picker, int width)
{
    // The 36 is the 10 before and the 26 after the text that paintEvent sets aside.
    const int text = qCeil(QFontMetricsF(DSFont::bodyMedium()).horizontalAdvance(picker->currentText())) + 36;
    // For a width of 200, a needed 150 gives 200, 260 gives 260, and 400 is held at 300.
    picker->setFixedWidth(qBound(width, text, width * 3 / 2));
}

} // namespace

// m_width keeps the width that was asked for, not the one in use. Each later fit starts from it,
// so the picker can grow for a long choice and shrink again for a short one.
SettingsPicker::SettingsPicker(QList<Item> items, QVariant current, int width, QWidget* parent)
    : QAbstractButton(parent)
    , m_items(std::move(items))
    , m_current(std::move(current))
    , m_width(width)
{
    new DSHover(this);
    fitPickerWidth(this, m_width);
    DSKeyboardFocus::setShape(this, pickerRadius);
    DSPaint::repaintOnStyleChanges(this);
    connect(this, &QAbstractButton::clicked, this, [this] {
        // The menu runs its own event loop, in which anything may happen to
        // this picker (new items, a rebuilt page deleting it): the menu is its
        // child on the heap, and nothing is touched once the picker is gone.
        QPointer<SettingsPicker> self(this);
        // Up to menuItemLimit items go into an ordinary menu; more go into the scrolling list.
        if (m_items.size() > menuItemLimit) {
            // The picker's present width, which may exceed the constructor's width argument, is
            // the least width of the list.
            QPointer<SettingsPickerList> list(new SettingsPickerList(m_items, m_current, this->width(), this));
            const std::optional<QVariant> value = list->exec(mapToGlobal(QPoint(0, this->height() + 4)));
            if (!self)
                return;
            // The QPointer is null if the list was destroyed during exec, and deleting null does
            // nothing.
            delete list.data();
            if (value)
                choose(*value);
            return;
        }
        QPointer<QMenu> menu(new QMenu(this));
        QAction* current = nullptr;
        for (const Item& item : m_items) {
            QAction* action = menu->addAction(item.text);
            action->setCheckable(true);
            action->setChecked(item.value == m_current);
            action->setData(item.value);
            if (item.value == m_current)
                current = action;
        }
        // The arrow keys start from the current choice.
        if (current)
            menu->setActiveAction(current);
        QAction* picked = menu->exec(mapToGlobal(QPoint(0, height())));
        if (!self)
            return;
        // Copied out before the menu is deleted, because the menu owns its actions and their data.
        const QVariant value = picked ? picked->data() : QVariant();
        delete menu.data();
        // An invalid QVariant stands for a dismissed menu, so an item needs a valid value to be
        // chosen here.
        if (value.isValid())
            choose(value);
    });
}

// Gives the first item whose value matches. A current value that is not among the items gives an
// empty text: the picker then looks blank and keeps its asked-for width.
QString SettingsPicker::currentText() const
{
    for (const Item& item : m_items) {
        if (item.value == m_current)
            return item.text;
    }
    return {};
}

// The signal goes out last, when value and width are already new. A slot may therefore read the
// picker, or rebuild the page and delete it, as no member is touched afterwards.
void SettingsPicker::choose(const QVariant& value)
{
    if (value == m_current)
        return;
    m_current = value;
    fitPickerWidth(this, m_width);
    update();
    emit chosen(value);
}

// For a value that comes from outside: it is taken even if no item has it, and chosen is not
// emitted.
void SettingsPicker::setCurrent(const QVariant& value)
{
    m_current = value;
    fitPickerWidth(this, m_width);
    update();
}

// Items and choice are replaced together, before the width is fitted, because the fit looks the
// choice up in the new items.
void SettingsPicker::setItems(QList<Item> items, const QVariant& current)
{
    m_items = std::move(items);
    m_current = current;
    fitPickerWidth(this, m_width);
    update();
}

QSize SettingsPicker::sizeHint() const
{
    return QSize(width(), 26);
}

void SettingsPicker::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    DSPaint::fadeWhenDisabled(painter, this);
    const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    DSPaint::fill(painter, DSPaint::roundedRect(shape, pickerRadius), DSColor::surfaceInset().resolved());
    DSPaint::strokeInside(painter, shape, pickerRadius, DSColor::border().resolved(), 1);
    painter.setFont(DSFont::bodyMedium());
    painter.setPen(DSColor::textPrimary().resolved());
    // The 26 on the right holds the arrows: they start 22 from the edge and are 16 wide, which
    // leaves 4 towards the text and 6 outside.
    const QRectF textRect = shape.adjusted(10, 0, -26, 0);
    painter.drawText(dsLabelCentered(textRect), Qt::AlignLeft | Qt::AlignVCenter,
        painter.fontMetrics().elidedText(currentText(), Qt::ElideRight, int(textRect.width())));
    Symbols::paint(painter, QRectF(shape.right() - 22, shape.top(), 16, shape.height()),
        QStringLiteral("chevron.up.chevron.down"), 11, DSColor::textSecondary().resolved());
}

// The rows of a picker list, painted in one widget inside the list's scroll area.
class SettingsPickerRows : public QWidget {
public:
    explicit SettingsPickerRows(SettingsPickerList& list)
        : m_list(list)
    {
        // Without tracking, move events arrive only while a button is held, and the highlight
        // would not follow the pointer.
        setMouseTracking(true);
        // The full height of all rows, which gives the scroll area its range; the width comes from
        // the scroll area.
        setFixedHeight(int(list.m_items.size()) * SettingsPickerList::rowHeight);
    }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QFont font = DSFont::bodyMedium();
        painter.setFont(font);
        // Paints only the rows that the exposed rectangle touches. QRect::bottom is the last pixel
        // inside, so a rectangle that ends exactly on a row boundary does not bring in the next
        // row.
        const int first = std::max(0, event->rect().top() / SettingsPickerList::rowHeight);
        const int last = std::min(int(m_list.m_items.size()) - 1, event->rect().bottom() / SettingsPickerList::rowHeight);
        for (int row = first; row <= last; ++row) {
            const QRectF box(4, row * SettingsPickerList::rowHeight, width() - 8, SettingsPickerList::rowHeight);
            // Highlight and check are independent: the highlight follows pointer and keys, the
            // check stays on the value the list was opened with.
            if (row == m_list.m_highlighted)
                DSPaint::fill(painter, DSPaint::roundedRect(box, 6), DSColor::Brand::subtle().resolved());
            if (row == m_list.m_current) {
                // The check of the current choice.
                const QPointF at(box.left() + 8, box.center().y());
                QPainterPath check;
                check.moveTo(at + QPointF(0, 0));
                check.lineTo(at + QPointF(3.5, 3.5));
                check.lineTo(at + QPointF(10, -4));
                painter.setPen(QPen(DSColor::Brand::text().resolved(), 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
                painter.setBrush(Qt::NoBrush);
                painter.drawPath(check);
            }
            const QRectF text = box.adjusted(26, 0, -8, 0);
            painter.setPen((row == m_list.m_current ? DSColor::Brand::text() : DSColor::textPrimary()).resolved());
            painter.drawText(dsLabelCentered(text), Qt::AlignLeft | Qt::AlignVCenter,
                QFontMetricsF(font).elidedText(m_list.m_items[row].text, Qt::ElideRight, text.width()));
        }
    }
    // No scrolling here: the row is already under the pointer, and moving the rows would put
    // another one there.
    void mouseMoveEvent(QMouseEvent* event) override { m_list.highlight(rowAt(event->position().toPoint()), false); }
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        if (event->button() == Qt::LeftButton) {
            const int row = rowAt(event->position().toPoint());
            if (row >= 0)
                m_list.choose(row);
        }
    }

private:
    // Gives -1 outside the rows. The test for a negative y is needed because integer division
    // rounds towards zero, so a point just above the list would otherwise count as row 0.
    int rowAt(const QPoint& point) const
    {
        const int row = point.y() / SettingsPickerList::rowHeight;
        return point.y() >= 0 && row < m_list.m_items.size() ? row : -1;
    }

    SettingsPickerList& m_list;
};

SettingsPickerList::SettingsPickerList(
    const QList<SettingsPicker::Item>& items, const QVariant& current, int minimumWidth, QWidget* parent)
    : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint)
    , m_items(items)
{
    setObjectName(QStringLiteral("settingsPickerList"));
    DSShapedWindow::follow(
        this, [](const QRectF& rect) { return DSPaint::roundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), 10); });
    DSPaint::repaintOnStyleChanges(this);
    for (qsizetype i = 0; i < m_items.size(); ++i) {
        if (m_items[i].value == current)
            m_current = int(i);
    }
    // With no matching value the first row is highlighted, so the keys have a place to start,
    // while no row is checked.
    m_highlighted = std::max(m_current, 0);

    const QFontMetricsF metrics(DSFont::bodyMedium());
    qreal widest = 0;
    for (const SettingsPicker::Item& item : m_items)
        widest = std::max(widest, metrics.horizontalAdvance(item.text));
    // Row padding (4 + 26 before the text, 8 + 4 after), the list's own 4 and the indicator.
    setFixedWidth(std::clamp(int(std::ceil(widest)) + 50, minimumWidth, 320));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 4, 0, 4);
    m_scroll = new QScrollArea;
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setWidgetResizable(true);
    // The keyboard stays with the list itself, whose keyPressEvent moves the highlight; a focused
    // scroll area would use the arrow keys for scrolling.
    m_scroll->setFocusPolicy(Qt::NoFocus);
    m_scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    m_scroll->viewport()->setAutoFillBackground(false);
    DSPaint::slimScrollIndicator(m_scroll->verticalScrollBar());
    m_rows = new SettingsPickerRows(*this);
    m_rows->setAutoFillBackground(false);
    m_scroll->setWidget(m_rows);
    // As tall as its rows up to visibleRows, beyond which it scrolls.
    m_scroll->setFixedHeight(int(std::min<qsizetype>(m_items.size(), visibleRows)) * rowHeight);
    layout->addWidget(m_scroll);
    setFocusPolicy(Qt::StrongFocus);
}

// If the list is destroyed while exec is waiting, for instance along with its parent, the loop has
// to be ended or exec would not return.
SettingsPickerList::~SettingsPickerList()
{
    if (m_loop)
        m_loop->quit();
}

// Shows the list at a global position and blocks until it is hidden. Returns the chosen value, or
// nullopt when it was dismissed or destroyed meanwhile.
std::optional<QVariant> SettingsPickerList::exec(const QPoint& at)
{
    // The height must be final before the checks below can tell whether the list fits.
    adjustSize();
    QPoint place = at;
    if (QScreen* screen = QGuiApplication::screenAt(at)) {
        const QRect area = screen->availableGeometry();
        // Above the picker when it does not fit below.
        if (place.y() + height() > area.bottom())
            place.setY(std::max(area.top(), at.y() - height() - 40));
        // The inner max keeps the upper bound from falling below the lower one, which std::clamp
        // requires, when the list is wider than the screen; it then starts at the left edge.
        place.setX(std::clamp(place.x(), area.left(), std::max(area.left(), area.right() - width())));
    }
    move(place);
    show();
    setFocus(Qt::PopupFocusReason);
    // Opens on the current choice, a little down from the top.
    if (m_current >= 0)
        m_scroll->verticalScrollBar()->setValue(std::max(0, (m_current - 2) * rowHeight));
    QPointer<SettingsPickerList> self(this);
    QEventLoop loop;
    m_loop = &loop;
    // If the list is already hidden again, its hideEvent has passed and nothing would end the
    // loop.
    if (isVisible())
        loop.exec();
    // The members went with the list, so only the local pointer may be looked at.
    if (!self)
        return std::nullopt;
    // The loop is a local variable; a pointer kept past this call would make a later hideEvent or
    // the destructor use a dead object.
    m_loop = nullptr;
    return m_result;
}

// Rounds down, so a row that is partly scrolled away still counts as the first.
int SettingsPickerList::firstVisibleRow() const
{
    return m_scroll->verticalScrollBar()->value() / rowHeight;
}

// A row outside the list, or the one already highlighted, changes nothing and causes no repaint.
void SettingsPickerList::highlight(int row, bool reveal)
{
    if (row < 0 || row >= m_items.size() || row == m_highlighted)
        return;
    m_highlighted = row;
    // Aims at the middle of the row with a margin of half a row above and below, which brings the
    // whole row into view.
    if (reveal)
        m_scroll->ensureVisible(0, row * rowHeight + rowHeight / 2, 0, rowHeight / 2);
    m_rows->update();
}

// The result is stored before closing, because close leads to hideEvent, which ends the loop, and
// exec then returns m_result. The row must be a valid index.
void SettingsPickerList::choose(int row)
{
    m_result = m_items[row].value;
    close();
}

void SettingsPickerList::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    DSPaint::elevatedCard(painter, QRectF(rect()), 10);
}

// Moves stop at the ends instead of wrapping round: Page Up from row 2 lands on row 0 when
// visibleRows is larger than that. Keys not listed go to the base class and return early, so they
// are not marked as accepted here.
void SettingsPickerList::keyPressEvent(QKeyEvent* event)
{
    const int last = int(m_items.size()) - 1;
    switch (event->key()) {
    case Qt::Key_Up: highlight(std::max(0, m_highlighted - 1)); break;
    case Qt::Key_Down: highlight(std::min(last, m_highlighted + 1)); break;
    case Qt::Key_PageUp: highlight(std::max(0, m_highlighted - visibleRows)); break;
    case Qt::Key_PageDown: highlight(std::min(last, m_highlighted + visibleRows)); break;
    case Qt::Key_Home: highlight(0); break;
    case Qt::Key_End: highlight(last); break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        if (m_highlighted >= 0)
            choose(m_highlighted);
        break;
    case Qt::Key_Escape: close(); break;
    default: QWidget::keyPressEvent(event); return;
    }
    event->accept();
}

// A choice, Escape and a click outside all hide the popup, so this one place ends the loop.
// Without a choice m_result is still empty.
void SettingsPickerList::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    if (m_loop)
        m_loop->quit();
}

SettingsSegmentedPicker::SettingsSegmentedPicker(
    QList<SettingsPicker::Item> items, QVariant current, int width, QWidget* parent)
    : QWidget(parent)
    , m_items(std::move(items))
    , m_current(std::move(current))
    , m_width(width)
{
    setFixedSize(sizeHint());
    setCursor(Qt::PointingHandCursor);
    // Tab reaches it; the arrow keys choose a neighbouring segment.
    setFocusPolicy(Qt::StrongFocus);
    DSKeyboardFocus::setShape(this, pickerRadius);
    DSPaint::repaintOnStyleChanges(this);
}

QSize SettingsSegmentedPicker::sizeHint() const
{
    return QSize(m_width, 26);
}

// Leaves 2 pixels free on each side and shares the rest equally: at width 204 with four items each
// segment is 50 wide and the second starts at 52. The qMax avoids a division by zero when there
// are no items. Painting and clicks both use it, so they agree.
QRectF SettingsSegmentedPicker::segmentRect(int index) const
{
    const qreal w = (width() - 4.0) / qMax<qsizetype>(1, m_items.size());
    return QRectF(2 + index * w, 2, w, height() - 4.0);
}

void SettingsSegmentedPicker::choose(const QVariant& value)
{
    if (value == m_current)
        return;
    m_current = value;
    update();
    emit chosen(value);
}

// Takes the value without emitting chosen, even if no segment has it; then none is drawn as
// selected.
void SettingsSegmentedPicker::setCurrent(const QVariant& value)
{
    m_current = value;
    update();
}

void SettingsSegmentedPicker::keyPressEvent(QKeyEvent* event)
{
    // Stays -1 when the current value is not among the items; either direction then leads to the
    // first segment.
    int index = -1;
    for (int i = 0; i < m_items.size(); ++i) {
        if (m_items[i].value == m_current)
            index = i;
    }
    int step = 0;
    switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Up: step = -1; break;
    case Qt::Key_Right:
    case Qt::Key_Down: step = 1; break;
    default: QWidget::keyPressEvent(event); return;
    }
    // Held at the ends: from the last of three segments, a step right gives 3, bounded to 2. That
    // equals index, so nothing is chosen.
    const int next = qBound(0, index + step, int(m_items.size()) - 1);
    if (next != index && next >= 0)
        choose(m_items[next].value);
}

// A release on the 2-pixel rim lies in no segment and changes nothing; one on the selected segment
// is dropped by choose.
void SettingsSegmentedPicker::mouseReleaseEvent(QMouseEvent* event)
{
    for (int i = 0; i < m_items.size(); ++i) {
        if (segmentRect(i).contains(event->position()))
            choose(m_items[i].value);
    }
}

void SettingsSegmentedPicker::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    DSPaint::fill(painter, DSPaint::roundedRect(shape, pickerRadius), DSColor::surfaceInset().resolved());
    painter.setFont(DSFont::labelMedium());
    for (int i = 0; i < m_items.size(); ++i) {
        const QRectF segment = segmentRect(i);
        const bool selected = m_items[i].value == m_current;
        // The shadow comes before the fill, so the surface covers the part of it that falls inside
        // the segment. The text is drawn last, on top of both.
        if (selected) {
            const QPainterPath path = DSPaint::roundedRect(segment, 5);
            DSPaint::shadow(painter, path, DSShadow::sm());
            DSPaint::fill(painter, path, DSColor::surface().resolved());
        }
        painter.setPen((selected ? DSColor::textPrimary() : DSColor::textSecondary()).resolved());
        painter.drawText(dsLabelCentered(segment), Qt::AlignCenter, m_items[i].text);
    }
}
