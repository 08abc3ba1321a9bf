#pragma once

#include "UI/DesignSystem/Components/DSBadge.h"
#include "UI/DesignSystem/Components/DSButton.h"
#include "UI/DesignSystem/Components/DSText.h"
#include "UI/DesignSystem/Modifiers/DSSurface.h"

#include <functional>
#include <optional>

class QMessageBox;
class QPushButton;

// A hairline rule, optionally with a caption in its middle (12 points from
// each half of the rule). An empty caption still takes the captioned form.
class DSDivider : public QWidget {
    Q_OBJECT
public:
    explicit DSDivider(const std::optional<QString>& label = std::nullopt, QWidget* parent = nullptr);
    DSText* labelText() const { return m_label; }
    QList<QWidget*> rules() const { return m_rules; }

private:
    DSText* m_label = nullptr;
    QList<QWidget*> m_rules;
};

enum class DSToastVariant { info, success, warning, error };

namespace DSToastVariants {
AdaptiveColor accentColor(DSToastVariant variant);
QString icon(DSToastVariant variant);
} // namespace DSToastVariants

// A notification card: status symbol, message and, when the caller gives a
// dismiss action, a close button. It never hides itself.
class DSToast : public DSSurface {
    Q_OBJECT
public:
    DSToast(const QString& message, DSToastVariant variant, std::function<void()> onDismiss = {},
        QWidget* parent = nullptr);
    DSSymbol* symbol() const { return m_symbol; }
    DSText* messageText() const { return m_message; }
    DSIconButton* closeButton() const { return m_close; }

private:
    DSSymbol* m_symbol;
    DSText* m_message;
    DSIconButton* m_close = nullptr;
};

// The placeholder of an empty list or page: a large symbol on a soft circle,
// a title, a wrapped explanation and, when both a title and an action are
// given, a primary button.
class DSEmptyState : public QWidget {
    Q_OBJECT
public:
    DSEmptyState(const QString& icon, const QString& title, const QString& description,
        const std::optional<QString>& actionTitle = std::nullopt, std::function<void()> action = {},
        QWidget* parent = nullptr);
    DSText* descriptionText() const { return m_description; }
    DSButton* actionButton() const { return m_button; }

private:
    DSText* m_description;
    DSButton* m_button = nullptr;
};

// A card with one figure, its caption, a symbol and an optional trend badge.
class DSStatCard : public DSCard {
    Q_OBJECT
public:
    DSStatCard(const QString& title, const QString& value, const QString& icon,
        const std::optional<QString>& trend = std::nullopt, bool trendUp = true, QWidget* parent = nullptr);
    DSBadge* trendBadge() const { return m_badge; }

private:
    DSBadge* m_badge = nullptr;
};

// The question asked before an action that destroys data: a warning box,
// modal to its window, whose Cancel button is both the default (Return) and
// the Escape button and holds the focus, so no key press destroys anything.
// The box deletes itself when it closes; the caller connects confirm.
struct DSDestructiveConfirmation {
    QMessageBox* box;
    QPushButton* cancel;
    QPushButton* confirm;
};
DSDestructiveConfirmation dsDestructiveConfirmation(QWidget* parent, const QString& title, const QString& message,
    const QString& cancelTitle, const QString& actionTitle);
