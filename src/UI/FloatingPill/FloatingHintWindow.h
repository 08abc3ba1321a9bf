#pragma once

#include <QPainterPath>
#include <QPointer>
#include <QWidget>

class QVariantAnimation;

// A satellite window above the pill: frameless, always on top, never
// activated and never focused. Like a tooltip it bypasses the window manager:
// it shows on every workspace, goes exactly where it is put, and has no frame
// window around it (a frame would catch the clicks that should pass through).
// By default it is transparent to the mouse (clicks reach what lies below); a
// window that accepts the pointer still takes neither focus nor activation, so
// its buttons can be clicked while another application keeps the keyboard. It
// hosts one content widget and fades in and out. Translucent while a
// compositing manager runs; otherwise opaque and cut to the drawn capsule of
// a tooltip content. Main thread only.
class FloatingHintWindow : public QWidget {
    Q_OBJECT
public:
    explicit FloatingHintWindow(bool acceptsPointer = false);
    ~FloatingHintWindow() override;

    bool acceptsPointer() const { return m_acceptsPointer; }

    // Replaces the hosted content (the old one is deleted).
    void setContent(QWidget* content);
    QWidget* content() const { return m_content; }
    // Gives the content the frame contentFrame (screen, Qt coordinates) and
    // the window the same frame less clipBottom at the bottom: the part of a
    // content's shadow that would lie over the pill is cut off.
    void setFrame(const QRect& contentFrame, int clipBottom);

    // Shows the window at opacity 0 and fades it in over seconds.
    void fadeIn(double seconds);
    // Fades out over seconds, then hides. A fade-in started meanwhile wins:
    // the window then stays shown.
    void fadeOut(double seconds);
    bool isFadingOut() const { return m_fadingOut; }
    // Hides at once, ending any fade.
    void orderOut();
    // Jumps to the end of the running fade.
    void finishFade();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QPainterPath shape(const QRectF& rect) const;
    void fadeTo(double opacity, double seconds);

    QPointer<QWidget> m_content;
    bool m_acceptsPointer;
    int m_clipBottom = 0;
    QVariantAnimation* m_fade;
    quint64 m_generation = 0;
    bool m_fadingOut = false;
};
