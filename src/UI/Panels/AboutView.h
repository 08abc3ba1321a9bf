#pragma once

#include "UI/Panels/AboutInfo.h"

#include <QPointer>
#include <QScrollArea>

#include <functional>

class DSButton;
class DSText;
class HttpTransport;
class QLabel;
class QVBoxLayout;
class UpdateService;

// The About page of the settings window: the application's name, version and
// service, system information to copy for a support request, the update
// check and links to the documentation, web site and support.
class AboutView : public QScrollArea {
    Q_OBJECT
public:
    // transport asks the service for its version (not owned; the
    // application's when null).
    explicit AboutView(UpdateService& updateService, HttpTransport* transport = nullptr, QWidget* parent = nullptr);
    ~AboutView() override;

    std::optional<QString> serverVersion() const { return m_serverVersion; }
    bool isCopied() const { return m_copied; }
    std::optional<QDateTime> lastCheckDate() const { return m_lastCheckDate; }

    QString apiLineText() const; // empty while the service version is unknown
    QString statusLineText() const;
    QStringList infoRowLabels() const;
    QString copyButtonText() const;
    DSButton* copyButton() const { return m_copy; }
    DSButton* checkNowButton() const { return m_checkNow; }
    // The sentence under the update check about how updates arrive.
    DSText* autoInstallText() const { return m_autoInstallText; }

    // The page's header (title, subtitle and the way back) as its host makes
    // it; without one the page titles itself.
    void setHeader(std::function<QWidget*()> makeHeader);

    // Asks the service for its version; runs each time the page is shown.
    QCoro::Task<void> fetchServerVersion();
    void copySystemInfo();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void rebuild();
    void checkNow();
    void setCopied(bool copied);

    std::function<QWidget*()> m_makeHeader;
    UpdateService& m_updateService;
    HttpTransport* m_transport;
    std::optional<QString> m_serverVersion;
    bool m_copied = false;
    std::optional<QDateTime> m_lastCheckDate;
    CancellationToken m_fetch;
    QWidget* m_page = nullptr;
    QLabel* m_apiLine = nullptr;
    DSText* m_statusLine = nullptr;
    DSText* m_autoInstallText = nullptr;
    DSButton* m_copy = nullptr;
    DSButton* m_checkNow = nullptr;
    QVBoxLayout* m_infoRows = nullptr;
};
