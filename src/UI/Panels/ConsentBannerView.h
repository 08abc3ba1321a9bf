#pragma once

#include <QWidget>

#include <functional>

class DSText;
class ElidedText;
class PanelButton;

// The bar that says a feature is paused for a missing consent: a shield,
// the title, the feature's name, a button to the settings and a close button.
class ConsentBannerView : public QWidget {
    Q_OBJECT
public:
    ConsentBannerView(const QString& featureName, std::function<void()> onGoToSettings, std::function<void()> onDismiss,
        QWidget* parent = nullptr);

    QString featureText() const;
    ElidedText* featureLabel() const { return m_feature; }
    PanelButton* settingsButton() const { return m_settings; }
    PanelButton* closeButton() const { return m_close; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ElidedText* m_feature;
    PanelButton* m_settings;
    PanelButton* m_close;
};
