/*
 * Lays out a page for trying out dictation and keeps its widgets in step with one
 * OnboardingRecordingController. Clicks, show and hide events and permission changes call the
 * controller; its changed signal leads to refresh, which rewrites the status, level bars,
 * recording look and transcription from the controller's current values. The round button animates
 * itself: a looping animation feeds m_pulseScale, which paintEvent turns into the ring's radius
 * and opacity. The constructor builds every widget before its first refresh, because refresh uses
 * them without null checks.
 */
#include "UI/Onboarding/DictationTestStepView.h"

#include "Platform/Symbols/Symbols.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Modifiers/DSVisibleLoop.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/Onboarding/OnboardingWaveformView.h"
#include "UI/Onboarding/OnboardingWidgets.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

using OnboardingUI::rounded;
using OnboardingUI::t;

namespace {

// Resolves the colour at the moment of the call. The painting code calls it on each repaint
// instead of keeping the result, so a repaint is enough to pick up a changed style.
QColor at(const AdaptiveColor& color, qreal opacity)
{
    return DSColor::opacity(color, opacity).resolved();
}

// A rounded panel in the foreground colour at 5 %.
class TranscriptionPanel : public QWidget {
public:
    explicit TranscriptionPanel(QWidget* parent)
        : QWidget(parent)
    {
        DSPaint::repaintOnStyleChanges(this);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        DSPaint::fill(p, DSPaint::roundedRect(rect(), 16), at(DSColor::foreground(), 0.05));
    }
};

QWidget* keyHint(const QStringList& keys, const QString& label, QWidget* parent)
{
    auto* group = new QWidget(parent);
    auto* row = new QHBoxLayout(group);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    row->addWidget(new OnboardingKeyCaps(keys, group), 0, Qt::AlignVCenter);
    auto* text = new OnboardingText(label, rounded(12), DSColor::textSecondary(), 1, Qt::AlignLeft, group);
    // Fixed at its natural size, so spare width in the row goes to the stretches around the hints
    // and not into the label.
    text->setFixedSize(text->sizeHint());
    row->addWidget(text, 0, Qt::AlignVCenter);
    return group;
}

} // namespace

// ---- Record button ----

MicRecordButton::MicRecordButton(bool permissionsGranted, QWidget* parent)
    : QAbstractButton(parent)
    , m_permissionsGranted(permissionsGranted)
{
    setObjectName(QStringLiteral("dictation_test_record_button"));
    new DSHover(this);
    setFixedSize(sizeHint());
    DSPaint::repaintOnStyleChanges(this);
}

// The page passes true while the controller is still connecting as well, so the stop look and the
// faster pulse begin before any audio is recorded.
void MicRecordButton::setRecording(bool recording)
{
    if (m_isRecording == recording)
        return;
    m_isRecording = recording;
    // The pulse starts over at the new speed.
    if (m_permissionsGranted && m_pulse)
        startPulse();
    update();
}

// Covers only the pulse; the page enables or disables the button separately. A grant while hidden
// starts nothing here, since showEvent does that when the button appears.
void MicRecordButton::setPermissionsGranted(bool granted)
{
    if (m_permissionsGranted == granted)
        return;
    m_permissionsGranted = granted;
    if (!granted && m_pulse) {
        m_pulse->stop();
        delete m_pulse;
        m_pulse = nullptr;
        // Back to the resting size: without this the ring would stay frozen at whatever radius the
        // last animation step left.
        m_pulseScale = 1.0;
    } else if (granted && isVisible()) {
        startPulse();
    }
    update();
}

// Gives the length of the whole loop, out and back: 2400 ms at rest, 1600 ms while recording, and
// 0 when no animation exists.
int MicRecordButton::pulseDuration() const
{
    return m_pulse ? m_pulse->duration() : 0;
}

void MicRecordButton::showEvent(QShowEvent* event)
{
    QAbstractButton::showEvent(event);
    // Only the first show after a grant creates the animation. On later shows m_pulse is already
    // set, and m_pulseWhileShown looks after the running loop.
    if (m_permissionsGranted && !m_pulse)
        startPulse();
}

// Creates the animation on first use, then sets it up again for the current recording state.
// Callers check the permission beforehand; nothing here does.
void MicRecordButton::startPulse()
{
    if (!m_pulse) {
        m_pulse = new QVariantAnimation(this);
        m_pulse->setLoopCount(-1);
        connect(m_pulse, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            m_pulseScale = value.toReal();
            update();
        });
        m_pulseWhileShown = new DSVisibleLoop(this, m_pulse);
    }
    // The loop is withdrawn before its duration and key values change and wanted again once all
    // are set, so it never runs on a mix of old and new settings.
    m_pulseWhileShown->setWanted(false);
    m_pulseScale = 1.0;
    // Out and back in one loop: 1.0 → 1.25 → 1.0, each way the swell time.
    const int swell = m_isRecording ? 800 : 1200;
    // At rest 2 * 1200 = 2400 ms, recording 2 * 800 = 1600 ms; the peak at 0.5 falls in the middle
    // of either.
    m_pulse->setDuration(2 * swell);
    m_pulse->setKeyValueAt(0, 1.0);
    m_pulse->setKeyValueAt(0.5, 1.25);
    m_pulse->setKeyValueAt(1, 1.0);
    // The curve is applied to the progress of the whole loop, not to each half, so the ring moves
    // slowest near 1.0 and fastest around the peak.
    m_pulse->setEasingCurve(QEasingCurve::InOutSine);
    m_pulseWhileShown->setWanted(true);
}

void MicRecordButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const AdaptiveColor base = m_isRecording ? DSColor::Semantic::error() : DSColor::Brand::base();
    const QPointF centre = QRectF(rect()).center();

    // Disabled (permissions missing), every layer fades as the design
    // system's buttons do: a click does nothing, and the button says so.
    const qreal look = isEnabled() ? 1.0 : DSColor::disabledOpacity;
    // The radius goes from 38 to 38 * 1.25 = 47.5. With half of the 2-wide pen that is 48.5, which
    // still fits the 50 available in the 100 by 100 button; a larger peak or pen could be clipped.
    const qreal ring = 38 * m_pulseScale;
    // The ring fades as it grows: full opacity at scale 1.0, 0.75 at 1.25. The clamp keeps the
    // factor a valid opacity if the scale range is ever changed.
    p.setOpacity(look * std::clamp(2 - m_pulseScale, 0.0, 1.0));
    p.setPen(QPen(at(base, 0.4), 2));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(centre, ring, ring);
    // Drops the ring's fade again, so the disc and symbol do not flicker along with the pulse.
    p.setOpacity(look);

    QPainterPath disc;
    disc.addEllipse(centre, 32, 32);
    // Painted before the disc, which then covers the middle and leaves only the glow around the
    // edge.
    DSPaint::shadow(p, disc, DSShadowStyle {DSColor::opacity(base, m_isRecording ? 0.5 : 0.35), 10, 0, 0});
    DSPaint::fill(p, disc, base.resolved());
    const QString symbol = m_isRecording ? QStringLiteral("stop.fill") : QStringLiteral("mic.fill");
    // Half of 26 is 13, so moving the corner back by 13 each way centres the symbol on the disc.
    Symbols::paint(p, QRectF(centre - QPointF(13, 13), QSizeF(26, 26)), symbol, 26, QColor(Qt::white));
}

// ---- Page ----

DictationTestStepView::ControllerFactory& DictationTestStepView::controllerFactory()
{
    // One shared factory, empty until someone assigns through the returned reference. It is read
    // only in the page's constructor, so a replacement must be in place before the page is made.
    static ControllerFactory factory;
    return factory;
}

// The space is added only between two non-empty parts: "hello" and "wor" give "hello wor", while
// "hello" alone keeps no trailing space.
QString DictationTestStepView::displayText(const QString& accumulated, const QString& partial)
{
    if (partial.isEmpty())
        return accumulated;
    if (accumulated.isEmpty())
        return partial;
    return accumulated + QLatin1Char(' ') + partial;
}

DictationTestStepView::DictationTestStepView(bool permissionsGranted, QWidget* parent)
    : QWidget(parent)
    , m_permissionsGranted(permissionsGranted)
{
    setObjectName(QStringLiteral("onboarding.dictationTest.screen"));
    const auto& factory = controllerFactory();
    // With no factory assigned, the controller gets the dependencies of the current environment.
    // The page owns it either way.
    m_controller = factory ? factory()
                           : std::make_unique<OnboardingRecordingController>(
                                 OnboardingRecordingController::Dependencies::forCurrentEnvironment());

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 0, 24, 0);
    column->setSpacing(0);
    column->addSpacing(16);
    auto* title = new OnboardingText(t("onboarding.hotkey.test"), rounded(26, QFont::Bold), DSColor::Accent::base());
    title->setObjectName(QStringLiteral("onboarding.dictationTest.title"));
    column->addWidget(title);
    column->addSpacing(12);

    auto* hints = new QHBoxLayout;
    hints->setSpacing(16);
    hints->addStretch();
    // The hotkeys the test dictation listens to: the stored ones.
    hints->addWidget(keyHint(OnboardingUI::holdHotkeyKeys(), t("onboarding.hold"), this));
    auto* orText = new OnboardingText(t("onboarding.or"), rounded(12), DSColor::textTertiary(), 1, Qt::AlignHCenter, this);
    orText->setFixedSize(orText->sizeHint());
    hints->addWidget(orText, 0, Qt::AlignVCenter);
    hints->addWidget(keyHint(OnboardingUI::toggleHotkeyKeys(), t("onboarding.toggle"), this));
    hints->addStretch();
    column->addLayout(hints);
    column->addSpacing(16);

    m_button = new MicRecordButton(permissionsGranted, this);
    // The constructor argument governs the pulse; enabling governs clicks and the faded look. Both
    // must follow the permission, here and in setPermissionsGranted.
    m_button->setEnabled(permissionsGranted);
    connect(m_button, &QAbstractButton::clicked, this, [this] {
        // Connecting counts as running, so a second click during a slow connection cancels it
        // instead of asking for another start.
        if (m_controller->isRecording() || m_controller->isConnecting())
            m_controller->stopRecording();
        else
            m_controller->startRecording();
    });
    column->addWidget(m_button, 0, Qt::AlignHCenter);
    column->addSpacing(6);

    m_bars = new OnboardingWaveformView(24, this);
    m_bars->setFixedHeight(64);
    column->addWidget(m_bars, 0, Qt::AlignHCenter);
    column->addSpacing(6);

    auto* statusRow = new QHBoxLayout;
    statusRow->setContentsMargins(24, 0, 24, 0);
    statusRow->setSpacing(6);
    statusRow->addStretch();
    m_success = new OnboardingSymbol(QStringLiteral("checkmark.circle.fill"), 14, DSColor::Semantic::success(), 0, this);
    statusRow->addWidget(m_success, 0, Qt::AlignVCenter);
    m_status = new OnboardingText(QString(), rounded(14, QFont::Medium), DSColor::textSecondary(), 1, Qt::AlignHCenter, this);
    statusRow->addWidget(m_status, 0, Qt::AlignVCenter);
    statusRow->addStretch();
    column->addLayout(statusRow);
    column->addSpacing(16);

    auto* panel = new TranscriptionPanel(this);
    panel->setObjectName(QStringLiteral("onboarding.dictationTest.transcriptionArea"));
    auto* panelLayout = new QVBoxLayout(panel);
    panelLayout->setContentsMargins(12, 12, 12, 12);
    m_scroll = new QScrollArea(panel);
    m_scroll->setFrameShape(QFrame::NoFrame);
    // The content follows the viewport's width, so the text needs no horizontal scrolling and only
    // grows downwards.
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    DSPaint::slimScrollIndicator(m_scroll->verticalScrollBar());
    m_scroll->viewport()->setAutoFillBackground(false);
    auto* content = new QWidget;
    auto* contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    m_transcription = new OnboardingText(QString(), rounded(15), DSColor::textTertiary(), 1, Qt::AlignLeft, content);
    contentLayout->addWidget(m_transcription);
    contentLayout->addStretch();
    m_scroll->setWidget(content);
    // Must come after setWidget, which turns background filling on for the widget it takes. With
    // it on, the content would hide the panel's tinted fill.
    content->setAutoFillBackground(false);
    panelLayout->addWidget(m_scroll);
    panel->setMinimumHeight(90);
    auto* panelRow = new QHBoxLayout;
    panelRow->setContentsMargins(24, 0, 24, 0);
    panelRow->addWidget(panel);
    // The only stretching item in the column, so the transcription takes the spare height; the
    // panel's minimum keeps it at 90 or more.
    column->addLayout(panelRow, 1);
    column->addSpacing(12);

    connect(m_controller.get(), &OnboardingRecordingController::changed, this, &DictationTestStepView::refresh);
    refresh();
}

// Stops here because the base destructor can no longer reach this class's hideEvent. In the body
// the controller and the widgets still exist, so a changed signal sent by stop would still find
// everything refresh uses.
DictationTestStepView::~DictationTestStepView()
{
    m_controller->stop();
}

void DictationTestStepView::setPermissionsGranted(bool granted)
{
    if (m_permissionsGranted == granted)
        return;
    m_permissionsGranted = granted;
    m_button->setPermissionsGranted(granted);
    m_button->setEnabled(granted);
    // Off screen only the flag is stored: showEvent starts the controller later if the permission
    // still holds.
    if (isVisible()) {
        if (granted)
            m_controller->start();
        else
            m_controller->stop();
    }
    refresh();
}

void DictationTestStepView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Spontaneous events come from the window system, for example when a minimised window is
    // restored. The page was not left then, so the controller is left as it is.
    if (!event->spontaneous() && m_permissionsGranted)
        m_controller->start();
}

void DictationTestStepView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // Stops without looking at the permission, so the controller's stop must also cope with not
    // having been started.
    if (!event->spontaneous())
        m_controller->stop();
}

QString DictationTestStepView::statusText() const
{
    return m_status->text();
}

QString DictationTestStepView::transcriptionText() const
{
    return m_transcription->text();
}

void DictationTestStepView::refresh()
{
    const OnboardingRecordingController& c = *m_controller;
    const bool active = c.isRecording() || c.isConnecting();
    const QString text = displayText(c.accumulatedText(), c.partialText());
    // Text from an earlier stretch does not count as complete while a new recording or connection
    // is under way.
    const bool hasFinalText = !active && !c.accumulatedText().isEmpty();

    m_button->setRecording(active);
    m_bars->setLevel(active ? c.audioLevel() : 0.0f, active);

    // Hidden first and shown again in the one branch that needs it, so no other state can leave a
    // stale check mark.
    m_success->setVisible(false);
    // The order sets the priority: an error wins even over an active recording, and a finished
    // text over the prompt to record.
    if (c.errorMessage()) {
        m_status->setText(*c.errorMessage());
        m_status->setColor(DSColor::Semantic::error());
    } else if (active) {
        m_status->setText(t("onboarding.hotkey.recording"));
        m_status->setColor(DSColor::Brand::base());
    } else if (hasFinalText) {
        m_status->setText(t("onboarding.hotkey.complete"));
        m_status->setColor(DSColor::Semantic::success());
        m_success->setVisible(true);
    } else if (m_permissionsGranted) {
        m_status->setText(t("onboarding.hotkey.pressToRecord"));
        m_status->setColor(DSColor::textSecondary());
    } else {
        m_status->setText(t("onboarding.permissions.subtitle"));
        m_status->setColor(DSColor::foreground(), 0.7);
    }
    // Measured after the new text is set, since the hint depends on it. A short status keeps the
    // check mark close beside it; a long error stops at 440.
    m_status->setFixedWidth(std::min(m_status->sizeHint().width(), 440));

    if (text.isEmpty()) {
        m_transcription->setText(t("onboarding.hotkey.yourTranscription"));
        m_transcription->setColor(DSColor::textTertiary());
    } else {
        m_transcription->setText(text);
        m_transcription->setColor(DSColor::textPrimary());
    }
    // The controller also reports changes that leave the text alone, such as the audio level.
    // Scrolling only on new text lets the user scroll up and stay there. The placeholder never
    // enters m_shownText.
    if (text != m_shownText) {
        m_shownText = text;
        // To the end of the text once the layout has taken the new text.
        QTimer::singleShot(0, m_scroll, [scroll = m_scroll] {
            scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        });
    }
}
