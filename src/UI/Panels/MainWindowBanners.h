#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

class ConsentBannerState;
class ConsentBannerView;
class QVariantAnimation;
class UpdateBannerState;
class UpdateBannerView;

// One bar of the stack: it enters by moving down from the top edge while it
// fades in, and leaves the same way back; its height follows the move, so the
// content below slides with it. Once it has left it is hidden.
class BannerSlot : public QWidget {
    Q_OBJECT
public:
    BannerSlot(QWidget* bar, QWidget* parent = nullptr);

    QWidget* bar() const { return m_bar; }
    // Where the bar is going: in (shown) or out.
    bool isShowing() const { return m_target > 0; }
    void setShowing(bool showing);
    qreal progress() const { return m_progress; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void apply(qreal progress);

    QWidget* m_bar;
    QVariantAnimation* m_animation;
    qreal m_progress = 0;
    qreal m_target = 0;
};

// The bars at the top of the main window: the update bar above the consent
// bars (synchronisation first, then enhanced recognition), each shown while
// its state says so. Showing the host is the window's start: it starts the
// update checks, then checks the consents (in that order, once per showing).
// Main thread only.
class MainWindowBanners : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> openSyncSettings;
        std::function<void()> openEnhancedSettings;
    };

    MainWindowBanners(
        UpdateBannerState& update, ConsentBannerState& consent, Actions actions, QWidget* parent = nullptr);

    UpdateBannerView* updateBanner() const;
    ConsentBannerView* syncBanner() const;
    ConsentBannerView* enhancedBanner() const;
    BannerSlot* updateSlot() const { return m_updateSlot; }
    BannerSlot* syncSlot() const { return m_syncSlot; }
    BannerSlot* enhancedSlot() const { return m_enhancedSlot; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void follow();

    UpdateBannerState& m_update;
    ConsentBannerState& m_consent;
    BannerSlot* m_updateSlot;
    BannerSlot* m_syncSlot;
    BannerSlot* m_enhancedSlot;
};
