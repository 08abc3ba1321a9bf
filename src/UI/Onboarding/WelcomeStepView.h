#pragma once

#include "Services/Auth/AuthUser.h"

#include <QWidget>

#include <optional>

class OnboardingText;

// The first page: the application's icon, title and subtitle, a greeting when
// the user's name or address is known, a description and three feature lines.
class WelcomeStepView : public QWidget {
    Q_OBJECT
public:
    explicit WelcomeStepView(std::optional<AuthUser> user, QWidget* parent = nullptr);

    // The full name when present (even empty), else the e-mail address, else none.
    static std::optional<QString> greetingName(const std::optional<AuthUser>& user);
    // The greeting line, null without a name.
    OnboardingText* greeting() const { return m_greeting; }

private:
    OnboardingText* m_greeting = nullptr;
};
