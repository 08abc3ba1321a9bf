#pragma once

#include <QStringList>
#include <QWidget>

#include <functional>

class DSText;
class ElidedText;
class PanelButton;

// The one-line bar at the top of the main window that offers a newer version:
// an icon, "Murmelo <version>", the first release note, an Update button and
// a close button. It changes nothing itself; the two actions are the owner's.
class UpdateBannerView : public QWidget {
    Q_OBJECT
public:
    UpdateBannerView(const QString& latestVersion, const QStringList& releaseNotes, std::function<void()> onUpdate,
        std::function<void()> onDismiss, QWidget* parent = nullptr);

    void setContent(const QString& latestVersion, const QStringList& releaseNotes);

    QString titleText() const;
    QString noteText() const;
    PanelButton* updateButton() const { return m_update; }
    PanelButton* closeButton() const { return m_close; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    DSText* m_title;
    ElidedText* m_note;
    PanelButton* m_update;
    PanelButton* m_close;
};
