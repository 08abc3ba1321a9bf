/*
 * Shows the field that listens for a new hotkey and the popup around it. Key events are translated
 * to X11 keysyms and fed to the recorder engine, whose signals come back through the field, which
 * lets the keyboard go and passes the result on. The popup runs the matching action and closes, or
 * shows a refusal and stays open. The keyboard is grabbed only while the field is both recording
 * and visible, so setRecording() and the show and hide events work together. However the popup
 * goes away, end() stops the recording and reports the end once.
 */
#include "UI/Settings/HotkeyRecorderView.h"

#include "Localization/LocalizationManager.h"
#include "Platform/Symbols/Symbols.h"
#include "UI/DesignSystem/Components/DSButton.h"
#include "UI/DesignSystem/Components/DSText.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Modifiers/DSScreenPlacement.h"
#include "UI/DesignSystem/Modifiers/DSShapedWindow.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"
#include "UI/Theme/ThemeManager.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtMath>

#include <X11/keysym.h>

namespace {

QString modifierNames(qint64 flags)
{
    QStringList names;
    if (flags & 0x40000)
        names << QStringLiteral("Ctrl");
    if (flags & 0x80000)
        names << QStringLiteral("Alt");
    if (flags & 0x20000)
        names << QStringLiteral("Shift");
    if (flags & 0x100000)
        names << QStringLiteral("Super");
    return names.join(QLatin1Char('+'));
}

} // namespace

HotkeyRecorderView::HotkeyRecorderView(QWidget* parent)
    : QWidget(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(&m_engine, &HotkeyRecorderEngine::modifiersChanged, this, qOverload<>(&QWidget::update));
    connect(&m_engine, &HotkeyRecorderEngine::recorded, this, [this](qint64 code, qint64 flags) {
        // The grab goes before the signal, since the receiver may close the window this field sits
        // in.
        holdKeyboard(false);
        update();
        emit recorded(code, flags);
    });
    connect(&m_engine, &HotkeyRecorderEngine::cancelled, this, [this] {
        holdKeyboard(false);
        update();
        emit cancelled();
    });
    DSPaint::repaintOnStyleChanges(this);
}

HotkeyRecorderView::~HotkeyRecorderView()
{
    // A keyboard grab must not outlast the widget that holds it.
    holdKeyboard(false);
}

void HotkeyRecorderView::setRecording(bool recording)
{
    // A click on a field that is already recording changes nothing; restarting would forget the
    // modifiers being held.
    if (recording == m_engine.isRecording())
        return;
    if (recording) {
        m_engine.start();
        // A field not yet shown only starts the engine; showEvent() takes the keyboard later.
        if (isVisible())
            holdKeyboard(true);
    } else {
        m_engine.stop();
        holdKeyboard(false);
    }
    update();
}

void HotkeyRecorderView::holdKeyboard(bool hold)
{
    if (hold == m_holdsKeyboard)
        return;
    // Set before setFocus(), which can run focus handlers at once; a nested call then ends at the
    // check above. The flag also keeps each grab paired with one release.
    m_holdsKeyboard = hold;
    if (hold) {
        setFocus(Qt::OtherFocusReason);
        grabKeyboard();
    } else {
        releaseKeyboard();
    }
}

void HotkeyRecorderView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (m_engine.isRecording())
        holdKeyboard(true);
}

void HotkeyRecorderView::hideEvent(QHideEvent* event)
{
    // Only the grab ends here. The engine keeps its state, so a field hidden while recording takes
    // the keyboard again when shown.
    holdKeyboard(false);
    QWidget::hideEvent(event);
}

void HotkeyRecorderView::focusOutEvent(QFocusEvent* event)
{
    // Losing focus does not stop the recording.
    QWidget::focusOutEvent(event);
}

unsigned long HotkeyRecorderView::keysymOf(const QKeyEvent* event)
{
    // On X11 the native virtual key is the keysym, which also tells left from right modifiers.
    if (event->nativeVirtualKey() != 0)
        return event->nativeVirtualKey();
    // Platforms without native keysyms (offscreen): the common keys.
    const int key = event->key();
    // Both ranges run in alphabetical order, so Qt::Key_C, two past Qt::Key_A, becomes XK_c.
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return XK_a + (key - Qt::Key_A);
    switch (key) {
    case Qt::Key_Escape: return XK_Escape;
    case Qt::Key_Space: return XK_space;
    case Qt::Key_Return: return XK_Return;
    case Qt::Key_Tab: return XK_Tab;
    case Qt::Key_Shift: return XK_Shift_L;
    case Qt::Key_Control: return XK_Control_L;
    case Qt::Key_Alt: return XK_Alt_L;
    case Qt::Key_Meta: return XK_Super_L;
    case Qt::Key_Super_L: return XK_Super_L;
    case Qt::Key_Super_R: return XK_Super_R;
    case Qt::Key_CapsLock: return XK_Caps_Lock;
    default: return 0;
    }
}

bool HotkeyRecorderView::event(QEvent* event)
{
    if (event->type() == QEvent::ShortcutOverride && isRecording()) {
        // Accepting the override makes Qt deliver the keys as an ordinary press instead of
        // triggering a shortcut, so a combination the application itself uses can be recorded.
        event->accept();
        return true;
    }
    if (event->type() == QEvent::KeyPress && isRecording()) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Caught here because QWidget::event() uses Tab to move the focus before keyPressEvent()
        // would see it.
        if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
            // Tab and Shift+Tab leave the field for the buttons next to it:
            // it stops listening and lets the keyboard go. Tab with Ctrl,
            // Alt or Super is a combination like any other.
            if ((key->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier)) == Qt::NoModifier) {
                // Must come before the focus moves: with the grab still held, the next widget
                // would get the focus but not the keys.
                setRecording(false);
                // Shift+Tab can arrive as Key_Backtab or as Key_Tab with Shift; both go backwards.
                focusNextPrevChild(key->key() == Qt::Key_Tab && !(key->modifiers() & Qt::ShiftModifier));
            } else {
                // Called directly, since QWidget::event() could still take the press for moving
                // the focus, as it does for Super+Tab.
                keyPressEvent(key);
            }
            return true;
        }
    }
    return QWidget::event(event);
}

void HotkeyRecorderView::focusInEvent(QFocusEvent* event)
{
    QWidget::focusInEvent(event);
    // Reached again with Tab or Shift+Tab, the field listens again.
    if (event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason)
        setRecording(true);
}

void HotkeyRecorderView::keyPressEvent(QKeyEvent* event)
{
    // The engine refuses events only while idle; the base class then lets them travel on to the
    // parent.
    if (!m_engine.keyPressed(keysymOf(event)))
        QWidget::keyPressEvent(event);
}

void HotkeyRecorderView::keyReleaseEvent(QKeyEvent* event)
{
    // A key held down can produce repeated release and press pairs. Passing on such a release
    // would make a held modifier look let go and record it alone. Repeated presses are left to the
    // engine, which ignores those of held modifiers.
    if (event->isAutoRepeat())
        return;
    if (!m_engine.keyReleased(keysymOf(event)))
        QWidget::keyReleaseEvent(event);
}

void HotkeyRecorderView::mousePressEvent(QMouseEvent*)
{
    setRecording(true);
}

QString HotkeyRecorderView::displayText() const
{
    auto& loc = LocalizationManager::shared();
    if (!m_engine.isRecording())
        return loc.t("hotkeySettings.pressKeys");
    const qint64 flags = m_engine.currentModifiers();
    if (flags == 0)
        return loc.t("hotkeySettings.pressAnyKey");
    // Flags 0xC0000 show as "Ctrl+Alt...".
    return modifierNames(flags) + QStringLiteral("...");
}

QSize HotkeyRecorderView::sizeHint() const
{
    // The prompt and the recording prompt are the field's longest texts; the
    // held modifiers ("Ctrl+Alt+Shift+Super...") are measured too.
    auto& loc = LocalizationManager::shared();
    const QFontMetricsF metrics(DSFont::bodySmall());
    qreal widest = 0;
    // 0x1E0000 sets all four modifiers, the longest text modifierNames() can give. Measuring every
    // text up front keeps the size hint the same when recording starts or modifiers change.
    for (const QString& text : {loc.t("hotkeySettings.pressKeys"), loc.t("hotkeySettings.pressAnyKey"),
             QString(modifierNames(0x1E0000) + QStringLiteral("..."))})
        widest = qMax(widest, metrics.horizontalAdvance(text));
    return QSize(qMax(150, qCeil(widest) + 2 * horizontalPadding), 32);
}

void HotkeyRecorderView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool recording = m_engine.isRecording();
    const QColor accent = ThemeManager::palette().accent.resolved();
    QColor secondary = DSColor::textSecondary().resolved();
    // Half a pixel in on each side keeps the antialiased outline within the widget.
    const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor fill = recording ? accent : secondary;
    fill.setAlphaF(recording ? 0.2f : 0.1f);
    DSPaint::fill(painter, DSPaint::roundedRect(shape, 8), fill);
    QColor stroke = recording ? accent : secondary;
    if (!recording)
        stroke.setAlphaF(0.3f);
    DSPaint::strokeInside(painter, shape, 8, stroke, 1);
    painter.setFont(DSFont::bodySmall());
    painter.setPen(recording ? accent : DSColor::textPrimary().resolved());
    painter.drawText(
        dsLabelCentered(shape.adjusted(horizontalPadding, 0, -horizontalPadding, 0)), Qt::AlignCenter, displayText());
}

HotkeyPopover::HotkeyPopover(const QString& title, Actions actions, QWidget* parent)
    : QFrame(parent, Qt::Popup)
    , m_actions(std::move(actions))
{
    // The window's shape uses the same half-pixel inset and radius as paintEvent(), so the two
    // outlines coincide.
    DSShapedWindow::follow(this,
        [](const QRectF& rect) { return DSPaint::roundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), DSRadius::md); });
    // At least 280 wide, wider where a language's title, field or buttons
    // need it; the hint and a refusal wrap within whatever width it has.
    setMinimumWidth(minimumWidth);
    auto& loc = LocalizationManager::shared();
    auto* column = new QVBoxLayout(this);
    const int inset = int(DSSpacing::lg);
    column->setContentsMargins(inset, inset, inset, inset);
    column->setSpacing(int(DSSpacing::md));
    column->addWidget(new DSText(title, DSFont::sectionTitle(), DSColor::textPrimary));
    auto* hint = new DSText(loc.t("hotkeySettings.pressKeys"), DSFont::rowSubtitle(), DSColor::textSecondary);
    hint->setWrapping(minimumWidth - 2 * inset, 2, Qt::AlignLeft);
    column->addWidget(hint);
    m_recorder = new HotkeyRecorderView;
    // Created without a parent; the layout, already installed on this popup, makes the popup its
    // owner. The same holds for the other widgets added to it.
    column->addWidget(m_recorder);
    m_refusal = new DSText(QString(), DSFont::caption(), DSColor::Semantic::error);
    m_refusal->setObjectName(QStringLiteral("hotkeyRefusal"));
    m_refusal->setWrapping(minimumWidth - 2 * inset, 2, Qt::AlignLeft);
    // Hidden, the line takes no space in the column until the first refusal.
    m_refusal->hide();
    column->addWidget(m_refusal);
    connect(&m_recorder->engine(), &HotkeyRecorderEngine::refused, this,
        [this](HotkeyRecorderEngine::Refusal refusal) {
            m_refusal->setText(LocalizationManager::shared().t(refusalKey(refusal)));
            m_refusal->show();
            // The popup stays open and the engine goes on listening; only the height has to follow
            // the new text.
            adjustSize();
        });
    auto* buttons = new QHBoxLayout;
    m_reset
        = new DSButton(loc.t("hotkeySettings.resetToDefault"), std::nullopt, DSButtonVariant::ghost, DSButtonSize::sm);
    m_cancel = new DSButton(loc.t("common.cancel"), std::nullopt, DSButtonVariant::secondary, DSButtonSize::sm);
    buttons->addWidget(m_reset);
    buttons->addStretch(1);
    buttons->addWidget(m_cancel);
    column->addLayout(buttons);

    connect(m_recorder, &HotkeyRecorderView::recorded, this, [this](qint64 code, qint64 flags) {
        // Runs before close(), which hides the popup and so leads to onEnded: the owner learns of
        // the new hotkey first and of the end second. Reset below keeps the same order. An action
        // left empty is skipped.
        if (m_actions.record)
            m_actions.record(code, flags);
        close();
    });
    // Escape and the Cancel button run no action of their own; the owner hears only onEnded.
    connect(m_recorder, &HotkeyRecorderView::cancelled, this, &QWidget::close);
    connect(m_reset, &QAbstractButton::clicked, this, [this] {
        if (m_actions.reset)
            m_actions.reset();
        close();
    });
    connect(m_cancel, &QAbstractButton::clicked, this, &QWidget::close);
    // A refusal's text makes it taller: it is placed again, within the screen.
    DSScreenPlacement::followSize(this, [this] { place(); });
    // The popup is not visible yet, so this starts the engine alone and the keyboard is grabbed
    // once the field is shown.
    m_recorder->setRecording(true);
}

QString HotkeyPopover::refusalKey(HotkeyRecorderEngine::Refusal refusal)
{
    // Gives a localization key, not the text itself; a value outside the enum falls through to an
    // empty string.
    switch (refusal) {
    case HotkeyRecorderEngine::Refusal::takenFromEveryApplication:
        return QStringLiteral("hotkeySettings.refusedEveryApplication");
    case HotkeyRecorderEngine::Refusal::otherHotkey: return QStringLiteral("hotkeySettings.refusedOtherHotkey");
    case HotkeyRecorderEngine::Refusal::loneModifier: return QStringLiteral("hotkeySettings.refusedLoneModifier");
    case HotkeyRecorderEngine::Refusal::takenByAnotherProgram: return QStringLiteral("hotkeySettings.refusedTaken");
    }
    return {};
}

HotkeyPopover::~HotkeyPopover()
{
    // Covers a popup destroyed without having been hidden first. It is called here because
    // hideEvent() of this class is no longer reached once the base destructors run, while the
    // recorder child still exists.
    end();
}

void HotkeyPopover::popUpBelow(QWidget* anchor)
{
    m_anchor = anchor;
    // The size must be settled before place(), which works from width().
    adjustSize();
    place();
    show();
}

void HotkeyPopover::place()
{
    // A size change before popUpBelow() has nothing to be placed against.
    if (!m_anchor)
        return;
    // Below the field's row, its right edge a little in from the row's, and within the screen.
    DSScreenPlacement::place(
        this, m_anchor->mapToGlobal(QPoint(m_anchor->width() - width() - 8, m_anchor->height())), m_anchor);
}

void HotkeyPopover::hideEvent(QHideEvent* event)
{
    QFrame::hideEvent(event);
    // Choosing, cancelling and clicking outside, which closes a Qt::Popup, all pass through here.
    end();
}

void HotkeyPopover::end()
{
    if (m_ended)
        return;
    // Set before the callback, so a callback that hides or destroys the popup cannot bring onEnded
    // about twice. It is never cleared: one popup serves one recording.
    m_ended = true;
    // Stops the engine without a signal, so ending does not look like a cancellation and call
    // close() again.
    m_recorder->setRecording(false);
    if (m_actions.onEnded)
        m_actions.onEnded();
}

void HotkeyPopover::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const QPainterPath path = DSPaint::roundedRect(shape, DSRadius::md);
    DSPaint::fill(painter, path, DSColor::surfaceElevated().resolved());
    DSPaint::strokeInside(painter, shape, DSRadius::md, DSColor::border().resolved(), 0.5);
}
