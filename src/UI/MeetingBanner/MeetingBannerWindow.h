#pragma once

#include "Services/MeetingDetection/MeetingBannerControllerProtocol.h"

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

class MeetingBannerView;
class QScreen;
class QVariantAnimation;

// The banner's panel: a frameless tool window that floats above ordinary
// windows, has no taskbar entry, is shown without being activated and never
// takes the keyboard focus. While a compositing manager runs its background
// is clear and the content draws the card and its shadow; otherwise it is
// opaque and cut to the content's outline. It cannot be dragged.
class MeetingBannerWindow : public QWidget {
    Q_OBJECT
public:
    MeetingBannerWindow();

    static constexpr int defaultWidth = 400;
    static constexpr int defaultHeight = 80;

protected:
    // Asks again for every workspace on each show: the native window may have
    // been made anew meanwhile (the compositing manager came or went).
    void showEvent(QShowEvent* event) override;
};

// Owner of the meeting banner. Every show() builds a fresh panel with its own
// view, places it at the top right of the primary screen and slides it down
// into place while it fades in; hide() slides it up while it fades out and
// then discards it. Either button of the banner hides it before the matching
// callback runs. Main thread only.
class MeetingBannerWindowController : public QObject, public MeetingBannerControllerProtocol {
    Q_OBJECT
public:
    static constexpr int showDurationMs = 350;
    static constexpr int hideDurationMs = 150;
    // How far the banner slides while it appears and disappears.
    static constexpr int slideDistance = 20;

    MeetingBannerWindowController();
    ~MeetingBannerWindowController() override;

    void show(const QString& subtitle, const QString& actionTitle, std::function<void()> onStartRecording,
        std::function<void()> onDismiss) override;
    // As above; without an action title the banner has no start button.
    void show(const QString& subtitle, const std::optional<QString>& actionTitle,
        std::function<void()> onStartRecording, std::function<void()> onDismiss);
    void hide() override;
    bool isBannerVisible() const override { return m_isVisible; }

    // The current panel (also while it is being hidden), or null.
    MeetingBannerWindow* window() const { return m_window.get(); }
    MeetingBannerView* view() const;

    // Where a banner of size comes to rest inside a screen's available area.
    static QRect restingGeometry(const QRect& availableGeometry, const QSize& size);
    // The screen the banner goes on; replaceable for tests (null: no screen).
    void setScreenProvider(std::function<QScreen*()> provider) { m_screenProvider = std::move(provider); }

private:
    void animate(MeetingBannerWindow* window, const QRect& from, const QRect& to, qreal fromOpacity, qreal toOpacity,
        int durationMs);
    void finishHide(const QPointer<MeetingBannerWindow>& panel);

    std::unique_ptr<MeetingBannerWindow> m_window;
    // Panels of earlier banners still fading out after a newer one was shown.
    std::vector<std::unique_ptr<MeetingBannerWindow>> m_fading;
    QPointer<MeetingBannerView> m_view;
    bool m_isVisible = false;
    std::function<QScreen*()> m_screenProvider;
};
