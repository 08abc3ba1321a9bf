#pragma once

#include <QWidget>

#include <functional>

class DSButton;
class DSText;

// The confirmation for switching enhanced recognition on or off: a symbol,
// a title, what the change means, and the confirming and cancelling buttons.
// 460 points wide, 400 to 600 high. It stores nothing itself; the buttons
// call the two actions.
class EnhancedConsentSheet : public QWidget {
    Q_OBJECT
public:
    static constexpr int sheetWidth = 460;
    static constexpr int minimumSheetHeight = 400;
    static constexpr int maximumSheetHeight = 600;

    EnhancedConsentSheet(
        bool isEnable, std::function<void()> onConfirm, std::function<void()> onCancel, QWidget* parent = nullptr);

    bool isEnable() const { return m_isEnable; }
    static QString titleKey(bool isEnable);
    DSButton* confirmButton() const { return m_confirm; }
    DSButton* cancelButton() const { return m_cancel; }
    QString titleText() const;
    QString descriptionText() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool m_isEnable;
    DSText* m_title;
    DSText* m_description;
    DSButton* m_confirm;
    DSButton* m_cancel;
};
