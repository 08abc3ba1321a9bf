#pragma once

#include "UI/Theme/AppTheme.h"

#include <QAbstractButton>
#include <QPainterPath>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class DSAnimatedValue;
class DSHover;

// The round close button over the card's top-left corner. It shows only while
// the pointer is over the banner (the view fades it in and out).
class MeetingBannerCloseButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit MeetingBannerCloseButton(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {20, 20}; }
    // The drawn disc, one point high in the frame so that its shadow fits below.
    QRectF disc() const;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The start button at the card's right end: a record symbol and the label on a
// faint brand-coloured capsule. Dims while hovered, shrinks while held.
class MeetingBannerStartButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit MeetingBannerStartButton(const QString& title, QWidget* parent = nullptr);
    QSize sizeHint() const override;

    bool isHovered() const;
    bool isPressed() const { return m_pressed; }
    // The drawn opacity and scale (they follow the hover and press states).
    qreal drawnOpacity() const;
    qreal drawnScale() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void setPressed(bool pressed);

    bool m_pressed = false;
    QPoint m_pressOrigin;
    DSAnimatedValue* m_opacity;
    DSAnimatedValue* m_scale;
    DSHover* m_pointer;
};

// The content of the meeting banner: a rounded card, 380 points wide, with a
// video symbol and the title, the subtitle below them and, when an action
// title is given, a start button at its right end. The card's greys are
// inverted against the appearance (a dark card in light mode, a light card in
// dark mode); symbol and button colours follow the selected theme. The view
// only lays out and gives pointer feedback: its buttons call the callbacks.
class MeetingBannerView : public QWidget {
    Q_OBJECT
public:
    MeetingBannerView(const QString& subtitle, const std::optional<QString>& actionTitle,
        std::function<void()> onStartRecording, std::function<void()> onDismiss, QWidget* parent = nullptr);

    // The card's own greys, by appearance.
    static AdaptiveColor invertedTextPrimary();
    static AdaptiveColor invertedTextSecondary();
    static AdaptiveColor bannerSurface();
    static AdaptiveColor bannerBorderColor();
    static AdaptiveColor closeBgColor();
    static AdaptiveColor closeIconColor();

    static constexpr qreal cardWidth = 380;
    static constexpr qreal inset = 10;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    QString subtitle() const { return m_subtitle; }
    bool isHovered() const { return m_hovered; }
    // The card inside the view (the inset excluded).
    QRectF cardRect() const;
    // The card's rounded outline.
    QPainterPath cardOutline() const;
    MeetingBannerStartButton* startButton() const { return m_startButton; }
    MeetingBannerCloseButton* closeButton() const { return m_closeButton; }
    // The close button's drawn opacity: follows the hover state, at once in an
    // opaque window (whose shape gains and loses the button).
    qreal closeButtonOpacity() const;
    // What the banner draws, its shadows excluded: the card and, while shown,
    // the close button over its corner.
    QPainterPath outline() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    qreal cardHeight() const;
    // At the card's right end, inside its margin, vertically centred.
    void placeStartButton();
    void setHovered(bool hovered);

    QString m_subtitle;
    std::function<void()> m_onStartRecording;
    std::function<void()> m_onDismiss;
    MeetingBannerStartButton* m_startButton = nullptr;
    MeetingBannerCloseButton* m_closeButton;
    DSAnimatedValue* m_closeOpacity;
    bool m_hovered = false;
};
