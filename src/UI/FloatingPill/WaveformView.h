#pragma once

#include <QWidget>

#include <vector>

class QPainter;

// The live level meter of the recording pill: a row of thin bars whose
// heights follow the smoothed level and move gently with two sine waves per
// bar. Redraws at most 30 times a second, and only while shown.
class WaveformView : public QWidget {
    Q_OBJECT
public:
    struct Geometry {
        int barCount = 21;
        double minHeight = 4;
        double maxHeight = 24;
        double barWidth = 2;
        double barSpacing = 1.5;
        double attackFactor = 0.6;
        double decayFactor = 0.25;
    };

    // The recording pill's geometry: 21 bars 4 to 24 high, 2 wide, 1.5 apart.
    explicit WaveformView(QWidget* parent = nullptr);
    WaveformView(Geometry geometry, QWidget* parent);
    ~WaveformView() override;

    // A new level advances the smoothing one step; the same level again does not.
    void setAudioLevel(float level);
    float audioLevel() const { return m_audioLevel; }
    double smoothedLevel() const { return m_smoothedLevel; }
    // The level the frames show: one smoothing step ahead of the stored one.
    double displayedLevel() const;
    // Bar heights at time t (seconds since 2001-01-01) for the current level.
    std::vector<double> barHeights(double t) const;
    bool isTicking() const { return m_tick != 0; }

signals:
    void ticked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    std::vector<double> freshSeeds() const;
    void scheduleTick();
    void stopTicking();

    Geometry m_geometry;
    float m_audioLevel = 0;
    double m_smoothedLevel = 0;
    std::vector<double> m_barSeeds;
    quint64 m_tick = 0;
};

// Seconds since 2001-01-01 00:00:00 UTC by the shared clock: the phase of
// the pill's continuous animations.
double pillAnimationTime();

// The dark surface behind every pill state: the floating-surface material in
// its dark member under a black vertical gradient (25 % to 45 %), brightened by
// brightness (0 to 1).
void paintPillBackground(QPainter& painter, const QRectF& rect, double brightness);
