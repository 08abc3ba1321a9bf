#pragma once

#include <QColor>
#include <QList>
#include <QMargins>
#include <QPainterPath>
#include <QWidget>

#include <functional>
#include <optional>

class DSAnimatedValue;

// The one-line views that float in the satellite windows above the pill.
// Each draws a capsule at its natural size, centred in the slot its window
// gives it (the widget less the room its shadow needs). They never wrap or
// stretch. Main thread only.
class PillTooltip : public QWidget {
    Q_OBJECT
public:
    explicit PillTooltip(QWidget* parent = nullptr);

    // The capsule's natural size, without the shadow.
    virtual QSizeF naturalSize() const = 0;
    // Room around the slot for the shadow; none for a tooltip without one.
    virtual QMargins shadowMargins() const;
    QRectF slotRect() const;
    QRectF capsuleRect() const;
    // The drawn capsule, the shadow excluded: what of its window shows when
    // the window cannot be translucent.
    QPainterPath outline() const;
    QSize sizeHint() const override;

protected:
    // The dark capsule with its shadow that the hint, badge, prompt and
    // warning lie on: the floating-surface material under black at darkness
    // (55 % unless said). In an opaque window the shadow is left out and the
    // material is opaque.
    void paintTooltipCapsule(class QPainter& painter, qreal darkness = 0.55) const;
    // Where the capsule's fill goes: its outline in a translucent window, the
    // whole view in an opaque one (cut to the outline by the window's mask).
    QPainterPath surface() const;
};

// Tells how to dictate: "Click or hold", the hold hotkey as key caps, "to dictate".
class HintTooltip : public PillTooltip {
    Q_OBJECT
public:
    struct KeyCap {
        std::optional<QString> symbol;
        QString label;
        QColor fg;
        QColor bg;
        bool operator==(const KeyCap&) const = default;
    };
    // A modifier the caps know: the glyph looked for and drawn, its name and colour.
    struct ModifierDef {
        QChar symbol;
        QString glyph;
        QString label;
        QColor fg;
    };
    static const QList<ModifierDef>& modifierDefs();
    // Splits the hotkey text into modifier caps (each known modifier once, in
    // the fixed order, only at the front) and one main key cap.
    static QList<KeyCap> hotkeyCaps(const QString& hotkey);

    explicit HintTooltip(const QString& hotkey, QWidget* parent = nullptr);
    const QString& hotkey() const { return m_hotkey; }

    QSizeF naturalSize() const override;
    QMargins shadowMargins() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_hotkey;
};

// Says that a meeting was detected while a recording runs.
class MeetingBadgeTooltip : public PillTooltip {
    Q_OBJECT
public:
    explicit MeetingBadgeTooltip(QWidget* parent = nullptr);
    QSizeF naturalSize() const override;
    QMargins shadowMargins() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A question with a decline (cross) and an accept (tick) button. Reports the
// pointer entering and leaving the whole prompt; the buttons light up under
// the pointer.
class MeetingSwitchPromptView : public PillTooltip {
    Q_OBJECT
public:
    MeetingSwitchPromptView(std::function<void()> onAccept, std::function<void()> onDecline, const QString& labelKey,
        const QString& iconName, std::function<void(bool)> onHoverChanged, QWidget* parent = nullptr);
    ~MeetingSwitchPromptView() override;

    const QString& labelKey() const { return m_labelKey; }
    const QString& iconName() const { return m_iconName; }
    bool isAcceptHovered() const { return m_isAcceptHovered; }
    bool isDeclineHovered() const { return m_isDeclineHovered; }
    QRectF acceptButtonRect() const;
    QRectF declineButtonRect() const;

    static QColor acceptGreen() { return QColor::fromRgbF(0.3, 0.85, 0.45); }

    QSizeF naturalSize() const override;
    QMargins shadowMargins() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void pointerMoved(const QPointF& point);
    void setAcceptHovered(bool hovered);
    void setDeclineHovered(bool hovered);

    std::function<void()> m_onAccept;
    std::function<void()> m_onDecline;
    QString m_labelKey;
    QString m_iconName;
    std::function<void(bool)> m_onHoverChanged;
    bool m_isAcceptHovered = false;
    bool m_isDeclineHovered = false;
    // Which button the press landed on: 1 accept, -1 decline, 0 none.
    int m_pressed = 0;
    DSAnimatedValue* m_acceptHover;
    DSAnimatedValue* m_declineHover;
};

// Confirms that a dictation was saved to the history, or shows another short
// message in the same place, on a plain dark capsule without a shadow.
class SavedToHistoryTooltip : public PillTooltip {
    Q_OBJECT
public:
    explicit SavedToHistoryTooltip(std::optional<QString> message = std::nullopt,
        std::optional<QString> iconName = std::nullopt, std::optional<QColor> iconColor = std::nullopt,
        QWidget* parent = nullptr);

    // The given message unchanged, else the interface text.
    QString displayText() const;
    QString displayIconName() const;
    QColor displayIconColor() const;

    QSizeF naturalSize() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<QString> m_message;
    std::optional<QString> m_iconName;
    std::optional<QColor> m_iconColor;
};
