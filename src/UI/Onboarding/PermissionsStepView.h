#pragma once

#include "Services/Permissions/PermissionServiceProtocol.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class BrandButton;
class MicrophoneStatusProbe;
class OnboardingCapsule;
class OnboardingSymbol;
class OnboardingText;
class PermissionService;
class QStackedWidget;

// One permission on the permissions page: icon, name, what it is for, and
// either a button to ask for it or the granted mark.
class PermissionCard : public QWidget {
    Q_OBJECT
public:
    struct Identifiers {
        QString card;
        QString allowButton;
        QString grantedIcon;
    };
    PermissionCard(const QString& icon, const QString& title, const QString& description, const QString& actionTitle,
        Identifiers identifiers, std::function<void()> onRequest, QWidget* parent = nullptr);

    void setGranted(bool granted);
    bool isGranted() const { return m_granted; }
    void setActionDisabled(bool disabled);
    BrandButton* actionButton() const { return m_button; }
    QWidget* grantedIcon() const { return m_grantedIcon; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool m_granted = false;
    OnboardingSymbol* m_icon;
    OnboardingCapsule* m_badge;
    BrandButton* m_button;
    QWidget* m_grantedIcon;
};

// The second page: the microphone and keyboard-access permissions, checked
// when the page appears and then every second while it is shown (on Clock).
// The microphone check runs off the GUI thread, one at a time, and its answer
// is applied only while the page exists. Writes whether both are granted
// through allGranted. Its diagnostic lines go to standard output.
class PermissionsStepView : public QWidget {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds pollInterval {1000};

    PermissionsStepView(bool allGranted, std::function<void(bool)> setAllGranted, QWidget* parent = nullptr);
    ~PermissionsStepView() override;

    bool microphoneGranted() const { return m_microphoneGranted; }
    bool accessibilityGranted() const { return m_accessibilityGranted; }
    bool allGranted() const { return m_allGranted; }
    bool isCheckingPermissions() const;
    bool isResettingMicrophonePermission() const { return m_isResettingMicrophonePermission; }
    std::optional<QString> microphoneFixMessage() const { return m_microphoneFixMessage; }

    PermissionCard* microphoneCard() const { return m_microphoneCard; }
    PermissionCard* accessibilityCard() const { return m_accessibilityCard; }
    QWidget* allGrantedBadge() const { return m_badge; }
    QWidget* skipHint() const { return m_skipHint; }
    OnboardingText* warning() const { return m_warning; }

    void checkPermissions();
    void requestMicrophone();
    void requestAccessibility();
    void openSystemSettings();

    // The warning after a microphone request that did not get the microphone.
    static QString microphoneFixText();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void startPermissionCheckTimer();
    void stopPermissionCheckTimer();
    void scheduleTick();
    void setAllGranted(bool value);
    void updateStatus();
    static void track(const QString& event, const QString& permission);

    std::function<void(bool)> m_setAllGranted;
    bool m_allGranted;
    bool m_microphoneGranted = false;
    bool m_accessibilityGranted = false;
    bool m_isResettingMicrophonePermission = false;
    std::optional<QString> m_microphoneFixMessage;
    std::optional<quint64> m_permissionCheckTimer;
    PermissionService* m_permissionService;
    MicrophoneStatusProbe* m_probe;

    PermissionCard* m_microphoneCard;
    PermissionCard* m_accessibilityCard;
    QWidget* m_badge;
    OnboardingText* m_warning;
    QWidget* m_skipHint;
};
