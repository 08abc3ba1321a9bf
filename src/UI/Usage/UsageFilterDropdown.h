#pragma once

#include <QToolButton>

class DSAnimatedValue;
class DSHover;

// The pill-shaped menu button of the usage filters: an icon, a label and a down
// chevron, tinted while its filter narrows the data. Under the pointer an
// inactive button's fill and line grow stronger, eased in and out over 0.15 s
// both ways. The caller fills menu().
class UsageFilterDropdown : public QToolButton {
    Q_OBJECT

public:
    UsageFilterDropdown(QString icon, QString label, bool isActive, QWidget* parent = nullptr);

    void setContent(const QString& icon, const QString& label, bool isActive);
    bool isActive() const { return m_active; }
    QString label() const { return m_label; }
    QSize sizeHint() const override;
    bool isHovered() const;
    // How far the hover look has come: 0 at rest, 1 under the pointer.
    const DSAnimatedValue& hoverProgress() const { return *m_hover; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_icon;
    QString m_label;
    bool m_active = false;
    DSAnimatedValue* m_hover;
    DSHover* m_pointer;
};
