#pragma once

#include <QWidget>

class DSAnimatedValue;
class QVariantAnimation;

// Marks a record that is still being recorded: a dot in the error colour that
// pulses while the badge is on screen (grows to 1.4 and fades to half, 0.8 s
// each way) beside the Recording text, on a tinted capsule 28 points high.
class RecordingLiveBadge : public QWidget {
    Q_OBJECT
public:
    explicit RecordingLiveBadge(QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    // 0 at rest, 1 fully pulsed.
    qreal pulse() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
    DSAnimatedValue* m_pulse;
};

// A small busy indicator: an arc that turns while the widget is shown.
class SpinnerMark : public QWidget {
    Q_OBJECT
public:
    explicit SpinnerMark(int size = 14, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qreal m_angle = 0;
    QVariantAnimation* m_animation;
};
