#pragma once

#include "UI/FirstRecordingLanguage/FirstRecordingLanguageWindowControllerProtocol.h"

#include <QPointer>
#include <QWidget>

#include <memory>

class FirstRecordingLanguageGateView;

// Owns the language gate panel: a small titled window above other windows on
// every desktop, built on first presentation. Continue stores the chosen
// language as the primary one and marks it as explicitly chosen; Cancel
// stores nothing. Either closes the panel; neither starts a recording. The
// title bar's close button only hides the panel, which keeps its state for
// the next presentation. Main thread only.
class FirstRecordingLanguageWindowController : public FirstRecordingLanguageWindowControllerProtocol {
public:
    FirstRecordingLanguageWindowController();
    ~FirstRecordingLanguageWindowController() override;

    void present() override;

    // The panel while it exists.
    QWidget* window() const { return m_window.data(); }
    FirstRecordingLanguageGateView* view() const;

    // What Continue and Cancel do; weak holds the controller.
    static void confirm(const std::weak_ptr<FirstRecordingLanguageWindowController*>& weak, const QString& code);
    static void cancel(const std::weak_ptr<FirstRecordingLanguageWindowController*>& weak);

private:
    void close();

    QPointer<QWidget> m_window;
    // Handed weakly to the view's callbacks so that they can tell whether the
    // controller still exists.
    std::shared_ptr<FirstRecordingLanguageWindowController*> m_self;
};
