#pragma once

#include <QDialog>
#include <QUrl>

#include <functional>
#include <optional>

class QAbstractButton;
class QScrollArea;

// A window-modal sheet asking for a privacy decision: a title, a scrolling
// text with optional links, and a button row. It hands the choice back
// through its actions and never closes itself: the presenter closes it with
// dismiss(). Closing its window (the title bar's close button) asks for the
// cancel action (OK on the information sheet), as Escape does. A link opens
// its address through the desktop's opener (DesktopOpening), with the notice
// by the link when the address was not surely opened.
class ConsentSheet : public QDialog {
    Q_OBJECT
public:
    struct Link {
        QString label;
        QUrl address;
    };
    struct Content {
        QString title;
        QString text;
        QList<Link> links;
        QString confirmTitle;
        std::function<void()> onConfirm; // the prominent button and Return
        std::optional<QString> cancelTitle; // none: no cancel button, no Escape
        std::function<void()> onCancel;
        int width = 460; // at least; wider where the buttons need it
        int minHeight = 0;
        int maxHeight = 0;
    };

    ConsentSheet(Content content, QWidget* parent);

    QString titleText() const { return m_content.title; }
    QString bodyText() const { return m_content.text; }
    QList<QAbstractButton*> linkButtons() const { return m_links; }
    QAbstractButton* confirmButton() const { return m_confirm; }
    QAbstractButton* cancelButton() const { return m_cancel; }
    QScrollArea* scrollArea() const { return m_scroll; }

    // The presenter's close: the sheet goes without asking for an action
    // (and is deleted when it deletes itself on close).
    void dismiss();

public slots:
    void reject() override; // Escape and the window's close: the cancel action
    void accept() override; // Return: the confirm action

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    Content m_content;
    QList<QAbstractButton*> m_links;
    QAbstractButton* m_confirm = nullptr;
    QAbstractButton* m_cancel = nullptr;
    QScrollArea* m_scroll = nullptr;
    bool m_dismissing = false;
    bool m_inCloseEvent = false;
    bool m_dismissedInClose = false;
};

namespace ConsentSheets {

inline const QUrl speechProviderPrivacy = QUrl(QStringLiteral("https://elevenlabs.io/privacy-policy"));

// Consent before cross-device sync is turned on.
ConsentSheet* sync(std::function<void()> onAgree, std::function<void()> onCancel, QWidget* parent);
// Consent before enhanced recognition is turned on (isEnable) or
// confirmation before it is turned off.
ConsentSheet* enhanced(bool isEnable, std::function<void()> onConfirm, std::function<void()> onCancel, QWidget* parent);
// What enhanced recognition is; only an OK button.
ConsentSheet* enhancedInfo(std::function<void()> onDismiss, QWidget* parent);

} // namespace ConsentSheets
