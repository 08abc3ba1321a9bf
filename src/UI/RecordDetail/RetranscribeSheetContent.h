#pragma once

#include <QDialog>

#include <functional>
#include <optional>

class QCheckBox;
class QComboBox;

// The sheet that asks in which language to transcribe a recording again:
// automatic detection or one of the supported languages, and, while the choice
// is neither "auto" nor the primary language, a check box (on at first) to
// make it the primary language. Cancel (Escape) calls onDismiss; the confirm
// button (Return) calls onRetranscribe with the language and the box's value
// while it is shown, false otherwise.
class RetranscribeSheetContent : public QDialog {
    Q_OBJECT
public:
    using Retranscribe = std::function<void(const QString& language, bool updateSettings)>;

    RetranscribeSheetContent(const QString& initialLanguage, const QString& settingsLanguage,
        std::optional<QString> audioId, std::function<void()> onDismiss, Retranscribe onRetranscribe,
        QWidget* parent = nullptr);

    QString selectedLanguage() const;
    void setSelectedLanguage(const QString& code);
    bool updateSettings() const { return m_updateSettings; }
    void setUpdateSettings(bool on);
    bool shouldShowToggle() const;
    QCheckBox* toggle() const { return m_toggle; }
    void confirm();
    void cancel();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QString m_settingsLanguage;
    std::optional<QString> m_audioId;
    std::function<void()> m_onDismiss;
    Retranscribe m_onRetranscribe;
    bool m_updateSettings = true;
    bool m_done = false;
    QComboBox* m_picker;
    QCheckBox* m_toggle;
};

// The sheet behind the language hint's "change language": picks the new
// primary dictation language; Save hands it to onSave.
class LanguagePickerSheet : public QDialog {
    Q_OBJECT
public:
    LanguagePickerSheet(
        const QString& selectedLanguage, std::function<void(const QString&)> onSave, QWidget* parent = nullptr);
    QString selectedLanguage() const;
    void setSelectedLanguage(const QString& code);
    void save();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    std::function<void(const QString&)> m_onSave;
    QComboBox* m_picker;
};
