#pragma once

#include "UI/DesignSystem/Components/DSBadge.h"
#include "UI/DesignSystem/Components/DSFeedback.h"
#include "UI/DesignSystem/Modifiers/DSSurface.h"

#include <QAbstractButton>
#include <QLabel>

#include <functional>

class DSAnimatedValue;
class DSHover;

// Components of the product's own subject: recording, transcripts, hotkeys
// and languages.

// The pulsing recording dot: 8 points, scaled by the pulse, with a glow.
class DSRecordingDot : public QWidget {
    Q_OBJECT
public:
    explicit DSRecordingDot(QWidget* parent = nullptr);
    qreal pulseScale() const;
    bool isPulsing() const;
    QSize sizeHint() const override { return QSize(20, 20); }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    DSAnimatedValue* m_pulse;
};

// A compact capsule showing a running recording: dot, elapsed time, separator
// and a stop button. Only the stop button runs onStop.
class DSRecordingPill : public DSSurface {
    Q_OBJECT
public:
    DSRecordingPill(bool isRecording, const QString& duration, std::function<void()> onStop, QWidget* parent = nullptr);
    bool isRecording() const { return m_isRecording; }
    DSRecordingDot* dot() const { return m_dot; }
    DSText* durationText() const { return m_duration; }
    QAbstractButton* stopButton() const { return m_stop; }

private:
    bool m_isRecording;
    DSRecordingDot* m_dot;
    DSText* m_duration;
    QAbstractButton* m_stop;
};

// Three dots moving in a wave (amplitude 3 points, 0.8 radians apart), one
// period every 0.8 s.
class DSTypingIndicator : public QWidget {
    Q_OBJECT
public:
    explicit DSTypingIndicator(QWidget* parent = nullptr);
    qreal phase() const;
    // Vertical offset of dot i (positive: down) at a phase.
    static qreal dotOffset(qreal phase, int index);
    QSize sizeHint() const override { return QSize(18, 10); }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    DSAnimatedValue* m_phase;
};

// A bubble with a piece of transcript. While partial, the text is secondary on
// the subtle surface and followed by the typing indicator; once final it is
// primary on the accent tint. Changes of state blend over the normal timing.
class DSTranscriptionBubble : public QWidget {
    Q_OBJECT
public:
    DSTranscriptionBubble(const QString& text, bool isPartial, QWidget* parent = nullptr);

    bool isPartial() const { return m_isPartial; }
    void setPartial(bool partial);
    QLabel* textLabel() const { return m_text; }
    DSTypingIndicator* indicator() const { return m_indicator; }
    AdaptiveColor textColor() const;
    AdaptiveColor backgroundColor() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void refreshTextColor();

    bool m_isPartial;
    QLabel* m_text;
    DSTypingIndicator* m_indicator = nullptr;
    DSAnimatedValue* m_state; // 1 partial, 0 final
};

// The frame of a popover panel, 320 points wide: a titled header with the
// Option + Space caps, a divider and the caller's content.
class DSPopoverLayout : public DSSurface {
    Q_OBJECT
public:
    DSPopoverLayout(const QString& title, QWidget* content, QWidget* parent = nullptr);
    DSKeyBadge* keyBadge() const { return m_keys; }

private:
    DSKeyBadge* m_keys;
};

// A label with the caps of a key combination at the trailing edge.
class DSHotkeyRow : public QWidget {
    Q_OBJECT
public:
    DSHotkeyRow(const QString& label, const QStringList& keys, QWidget* parent = nullptr);
    DSKeyCaps* caps() const { return m_caps; }

private:
    DSKeyCaps* m_caps;
};

// A selectable capsule with a flag and a language name.
class DSLanguageChip : public QAbstractButton {
    Q_OBJECT
public:
    DSLanguageChip(const QString& flag, const QString& language, bool isSelected, QWidget* parent = nullptr);

    bool isSelected() const { return m_isSelected; }
    bool isHovered() const;
    AdaptiveColor backgroundColor() const;
    AdaptiveColor outlineColor() const;
    AdaptiveColor languageColor() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_flag;
    QString m_language;
    bool m_isSelected;
    DSAnimatedValue* m_hover;
    DSHover* m_pointer;
};
