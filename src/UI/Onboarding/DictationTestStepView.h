#pragma once

#include "UI/Onboarding/OnboardingRecordingController.h"

#include <QAbstractButton>
#include <QWidget>

#include <memory>

class OnboardingText;
class OnboardingWaveformView;
class QScrollArea;
class DSVisibleLoop;
class QVariantAnimation;

// The round record button of the test dictation: a disc with the microphone
// (or stop) symbol and a slowly (or, recording, quickly) pulsing ring.
class MicRecordButton : public QAbstractButton {
    Q_OBJECT
public:
    MicRecordButton(bool permissionsGranted, QWidget* parent = nullptr);

    void setRecording(bool recording);
    // The pulse runs only with permissions granted.
    void setPermissionsGranted(bool granted);
    bool isRecording() const { return m_isRecording; }
    qreal pulseScale() const { return m_pulseScale; }
    // How long one swell of the pulse takes; none while it does not run.
    int pulseDuration() const;
    QSize sizeHint() const override { return QSize(100, 100); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void startPulse();

    bool m_isRecording = false;
    bool m_permissionsGranted;
    qreal m_pulseScale = 1.0;
    QVariantAnimation* m_pulse = nullptr;
    DSVisibleLoop* m_pulseWhileShown = nullptr; // the pulse runs while the button is shown
};

// The fifth page: a test dictation with the record button or the hotkeys,
// level bars, a status line and the transcription. Its controller is made
// with the page; the hotkeys are borrowed only with permissions granted.
class DictationTestStepView : public QWidget {
    Q_OBJECT
public:
    // The controller's dependencies; tests put their own in place.
    using ControllerFactory = std::function<std::unique_ptr<OnboardingRecordingController>()>;
    static ControllerFactory& controllerFactory();

    explicit DictationTestStepView(bool permissionsGranted, QWidget* parent = nullptr);
    ~DictationTestStepView() override;

    // Follows the container's permission state while the page is up: granted,
    // the button turns on and (on screen) the hotkeys are taken over; taken
    // away, the button turns off and the hotkeys go back.
    void setPermissionsGranted(bool granted);
    bool permissionsGranted() const { return m_permissionsGranted; }

    OnboardingRecordingController* controller() const { return m_controller.get(); }
    MicRecordButton* recordButton() const { return m_button; }
    OnboardingWaveformView* levelBars() const { return m_bars; }
    QString statusText() const;
    QString transcriptionText() const;

    // "a b" from the final texts and the partial one.
    static QString displayText(const QString& accumulated, const QString& partial);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void refresh();

    bool m_permissionsGranted;
    std::unique_ptr<OnboardingRecordingController> m_controller;
    MicRecordButton* m_button;
    OnboardingWaveformView* m_bars;
    OnboardingText* m_status;
    QWidget* m_success;
    OnboardingText* m_transcription;
    QScrollArea* m_scroll;
    QString m_shownText;
};
