#pragma once

#include "Services/Update/Updater.h"

#include <QDialog>

class DSText;
class ElidedText;
class QAbstractButton;

// The answer to a "Check for updates": up to date, a newer version with a
// button to its download page, or the failure. Closes with OK.
class UpdateResultDialog : public QDialog {
    Q_OBJECT
public:
    explicit UpdateResultDialog(const UpdateCheckResult& result, QWidget* parent = nullptr);

    QString messageText() const;
    // Present only when a newer version is offered.
    QAbstractButton* downloadButton() const { return m_download; }
    QAbstractButton* okButton() const { return m_ok; }

    // Shows a dialog for every finished check of updater from now on.
    static void showResultsOf(Updater& updater);
    // Makes every "Check for updates" of updater ask the service's update
    // endpoint (the request the update banner sends) and show the answer.
    static void installChecks(Updater& updater);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ElidedText* m_message;
    QAbstractButton* m_download = nullptr;
    QAbstractButton* m_ok;
};
