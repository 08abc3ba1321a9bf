#pragma once

#include "Services/Commands/CommandPreset.h"

#include <QAbstractButton>
#include <QDialog>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class DSAnimatedValue;
class DSHover;
class ElidedText;
class QPlainTextEdit;
class QScrollArea;
class TranscriptionRecord;

// One ready-made instruction of the AI sheet: the interface text key of its
// label, the prompt sent verbatim (English whatever the interface language)
// and its symbol.
struct AIQuickAction {
    const char* labelKey;
    QString prompt;
    QString icon;
};

// A chip of the quick actions: symbol and label on a rounded fill; selected
// while the sheet's prompt equals its prompt exactly. Hover and selection
// blend over 0.15 s.
class QuickActionChip : public QAbstractButton {
    Q_OBJECT
public:
    QuickActionChip(const AIQuickAction& action, QWidget* parent = nullptr);

    const AIQuickAction& action() const { return m_action; }
    bool isSelected() const { return m_selected; }
    void setSelected(bool selected);
    bool isHovered() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    AIQuickAction m_action;
    bool m_selected = false;
    DSAnimatedValue* m_selection;
    DSAnimatedValue* m_hover;
    DSHover* m_pointer;
};

// The window-modal sheet that runs one instruction over the text of a history
// record with the service's AI: nine quick actions fill the prompt editor,
// Apply sends the record's text (read at that moment) and the prompt as typed
// with the model preference "premium". On success the answer, the prompt and
// the label (the text of "aiPrompt.custom") go to the result handler and the
// sheet closes; a failure shows in a banner and leaves the prompt for another
// try.
//
// Cancel, Escape, the close button and closing the window abandon a request
// still running: its answer is dropped, never handed on, also when the sheet
// still exists. Main thread only.
class AIPromptSheet : public QDialog {
    Q_OBJECT
public:
    using ResultHandler = std::function<void(const CommandTestResult&, const QString& prompt, const QString& label)>;

    static inline const QString modelPreference = QStringLiteral("premium");
    static const std::vector<AIQuickAction>& quickActions();

    AIPromptSheet(std::shared_ptr<TranscriptionRecord> record, ResultHandler onResult, QWidget* parent = nullptr);
    ~AIPromptSheet() override;

    QString prompt() const;
    void setPrompt(const QString& prompt);
    bool isProcessing() const { return m_processing; }
    const std::optional<QString>& error() const { return m_error; }
    // Apply is possible: not processing and the prompt holds more than white space.
    bool canApply() const;

    // Fills the editor with the quick action's prompt; sends nothing.
    void chooseQuickAction(int index);
    // Sends the prompt as typed (Apply); does nothing while canApply() is false.
    void apply();

    QList<QuickActionChip*> chips() const { return m_chips; }
    QPlainTextEdit* editor() const { return m_editor; }
    QAbstractButton* applyButton() const { return m_apply; }
    QAbstractButton* cancelButton() const { return m_cancel; }
    QAbstractButton* closeButton() const { return m_close; }
    QWidget* errorBanner() const { return m_errorBanner; }
    ElidedText* errorText() const { return m_errorText; }
    QWidget* progressRow() const { return m_progressRow; }

public slots:
    // Cancel, Escape, the close button and the window's close.
    void reject() override;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QCoro::Task<void> process(quint64 request, QString prompt, QString label);
    void refresh();

    std::shared_ptr<TranscriptionRecord> m_record;
    ResultHandler m_onResult;
    bool m_processing = false;
    std::optional<QString> m_error;
    // Moves on at every Apply and every abandonment; an answer for an older
    // value is dropped.
    quint64 m_request = 0;

    QList<QuickActionChip*> m_chips;
    QPlainTextEdit* m_editor = nullptr;
    QAbstractButton* m_apply = nullptr;
    QAbstractButton* m_cancel = nullptr;
    QAbstractButton* m_close = nullptr;
    QWidget* m_errorBanner = nullptr;
    ElidedText* m_errorText = nullptr;
    QWidget* m_progressRow = nullptr;
    QScrollArea* m_scroll = nullptr;
};
