#pragma once

#include "UI/Settings/SettingsBuildingBlocks.h"

#include <QUrl>
#include <QWidget>

#include <functional>

class DSSwitch;

// One card of the privacy page: symbol, title and description.
class PrivacyFeatureCard : public DSSurface {
    Q_OBJECT
public:
    PrivacyFeatureCard(const QString& icon, DSColorToken iconColor, const QString& title, const QString& description,
        QWidget* parent = nullptr);
};

// One row of the data-location card: where, what, symbol.
class DataLocationRow : public QWidget {
    Q_OBJECT
public:
    DataLocationRow(const QString& location, const QString& data, const QString& icon, QWidget* parent = nullptr);
};

// The privacy page: how the application treats the user's data, the
// model-training opt-out ("modelTrainingOptOut", a plain machine-wide key,
// default on; only stored, nothing reads or sends it), where each kind of
// data lives and links to the legal pages of the product site.
class PrivacyInfoView : public QWidget {
    Q_OBJECT
public:
    static inline const QString optOutKey = QStringLiteral("modelTrainingOptOut");

    explicit PrivacyInfoView(const SettingsPageContext& context,
        std::function<void(const QUrl&, QWidget*)> openUrl = {}, QWidget* parent = nullptr);

    bool modelTrainingOptOut() const;
    void setModelTrainingOptOut(bool value);
    // The line that confirms the opt-out; shown only while it is on.
    QWidget* confirmationLine() const { return m_confirmation; }
    DSSwitch* optOutSwitch() const { return m_switch; }
    // The addresses of the four links, in page order.
    static QList<QUrl> linkAddresses();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* m_confirmation = nullptr;
    DSSwitch* m_switch = nullptr;
};
