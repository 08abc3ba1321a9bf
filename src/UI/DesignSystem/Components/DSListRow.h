#pragma once

#include "UI/DesignSystem/Components/DSText.h"

#include <QAbstractButton>
#include <QWidget>

#include <functional>
#include <optional>

class DSAnimatedValue;

// A navigable or informational row: an optional tinted symbol tile, a title
// with an optional subtitle, the caller's trailing content and, when the row
// has an action, a chevron. It highlights under the pointer; a click anywhere
// in it runs the action (if any) once.
class DSListRow : public QWidget {
    Q_OBJECT
public:
    DSListRow(const QString& title, const std::optional<QString>& subtitle = std::nullopt,
        const std::optional<QString>& icon = std::nullopt, std::function<void()> action = {},
        QWidget* trailing = nullptr, QWidget* parent = nullptr);

    bool isHovered() const { return m_hovered; }
    bool hasAction() const { return bool(m_action); }
    DSText* titleText() const { return m_title; }
    DSText* subtitleText() const { return m_subtitle; }
    QWidget* iconTile() const { return m_tile; }
    QWidget* trailing() const { return m_trailing; }
    QWidget* chevron() const { return m_chevron; }

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    std::function<void()> m_action;
    bool m_hovered = false;
    bool m_pressInside = false;
    DSAnimatedValue* m_hover;
    QWidget* m_tile = nullptr;
    DSText* m_title;
    DSText* m_subtitle = nullptr;
    QWidget* m_trailing;
    QWidget* m_chevron = nullptr;
};

// A value owned elsewhere that a control reads and writes through; the
// control keeps no copy. `subscribe` tells the control when the value changed,
// wherever the change was made: it connects `changed` to the owner's change
// signal with the control as context, so the subscription ends with the
// control. Leave it empty only for a value nothing but the control changes.
struct DSBinding {
    using Subscribe = std::function<void(QObject* control, std::function<void()> changed)>;

    std::function<bool()> get;
    std::function<void(bool)> set;
    Subscribe subscribe = {};

    // The subscription to a change signal of the value's owner (any arguments
    // the signal carries are ignored); it ends with the owner or the control.
    template <typename Owner, typename Signal> static Subscribe changedBy(const Owner* owner, Signal signal)
    {
        return [owner, signal](QObject* control, std::function<void()> changed) {
            QObject::connect(owner, signal, control, [changed = std::move(changed)] { changed(); });
        };
    }
};

// A small on/off switch drawn in the design system's colours (tint: accent).
// It redraws whenever its binding reports a change.
class DSSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit DSSwitch(DSBinding binding, QWidget* parent = nullptr);
    bool isOn() const { return m_binding.get(); }
    QSize sizeHint() const override { return QSize(32, 18); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    DSBinding m_binding;
};

// A settings row that ends in a switch bound to the caller's value; the switch
// follows the value through the binding's subscription.
class DSToggleRow : public QWidget {
    Q_OBJECT
public:
    DSToggleRow(const QString& title, const std::optional<QString>& subtitle, const std::optional<QString>& icon,
        DSBinding isOn, QWidget* parent = nullptr);

    DSSwitch* toggle() const { return m_switch; }
    QWidget* iconColumn() const { return m_icon; }
    DSText* subtitleText() const { return m_subtitle; }

private:
    QWidget* m_icon = nullptr;
    DSText* m_subtitle = nullptr;
    DSSwitch* m_switch;
};
