#pragma once

#include "UI/DesignSystem/Components/DSText.h"

#include <QStringList>
#include <QWidget>

#include <optional>

enum class DSBadgeVariant { neutral, accent, brand, success, warning, error };

namespace DSBadgeVariants {
AdaptiveColor background(DSBadgeVariant variant);
AdaptiveColor foreground(DSBadgeVariant variant);
AdaptiveColor borderColor(DSBadgeVariant variant);
} // namespace DSBadgeVariants

// A capsule tag: an optional symbol and a short label in the variant's colours.
class DSBadge : public QWidget {
    Q_OBJECT
public:
    DSBadge(const QString& text, DSBadgeVariant variant, const std::optional<QString>& icon = std::nullopt,
        QWidget* parent = nullptr);

    QString text() const { return m_text; }
    DSBadgeVariant variant() const { return m_variant; }
    std::optional<QString> icon() const { return m_icon; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
    DSBadgeVariant m_variant;
    std::optional<QString> m_icon;
};

// How a row of key caps is drawn.
struct DSKeyCapStyle {
    QFont font;
    DSColorToken text;
    qreal horizontalInset = 0;
    qreal verticalInset = 0;
    DSColorToken fill;
    qreal radius = 0;
    DSColorToken outline;
    qreal outlineWidth = 0;
    qreal gap = 2;

    // The caps of the key badge and of the hotkey row.
    static DSKeyCapStyle keyBadge();
    static DSKeyCapStyle hotkeyRow();
};

// A row of key caps, one per key name, with nothing between them but the gap.
// No keys: nothing drawn and no width.
class DSKeyCaps : public QWidget {
    Q_OBJECT
public:
    DSKeyCaps(const QStringList& keys, DSKeyCapStyle style, QWidget* parent = nullptr);

    QStringList keys() const { return m_keys; }
    // The caps' rectangles, in order.
    QList<QRectF> capRects() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QStringList m_keys;
    DSKeyCapStyle m_style;
};

// A keyboard shortcut shown as key caps ("Option", "Space").
class DSKeyBadge : public DSKeyCaps {
    Q_OBJECT
public:
    explicit DSKeyBadge(const QStringList& keys, QWidget* parent = nullptr);
};
