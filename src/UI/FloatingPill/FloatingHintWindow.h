#pragma once

#include <QPointer>
#include <QWidget>

class QVariantAnimation;

// A satellite window above the pill: frameless, always on top, never
// activated, never focused, and transparent to the mouse (clicks reach what
// lies below). It hosts one content widget, sized to that content, and
// fades in and out. Main thread only.
class FloatingHintWindow : public QWidget {
    Q_OBJECT
public:
    FloatingHintWindow();
    ~FloatingHintWindow() override;

    // Replaces the hosted content (the old one is deleted).
    void setContent(QWidget* content);
    QWidget* content() const { return m_content; }

    // Shows the window at opacity 0 and fades it in over seconds.
    void fadeIn(double seconds);
    // Fades out over seconds, then hides. A fade-in started meanwhile wins:
    // the window then stays shown.
    void fadeOut(double seconds);
    bool isFadingOut() const { return m_fadingOut; }
    // Jumps to the end of the running fade.
    void finishFade();

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void fadeTo(double opacity, double seconds);

    QPointer<QWidget> m_content;
    QVariantAnimation* m_fade;
    quint64 m_generation = 0;
    bool m_fadingOut = false;
};
