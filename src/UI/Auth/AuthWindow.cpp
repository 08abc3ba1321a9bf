/*
 * Builds the window shown before the application is usable and switches it between its pages. The
 * constructor creates the pages once and stacks them in the order of the Page enum; showPage()
 * then selects one by its number and fixes the window to that page's size. The sign-in service is
 * shared by the windows and read only during construction, so it has to be set before a window is
 * created. Fixed texts are filled in by retranslate(), at construction and again on a language
 * change.
 */
#include "UI/Auth/AuthWindow.h"

#include "Localization/LocalizationManager.h"
#include "Platform/Symbols/Symbols.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/Panels/LoginView.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>

namespace {

QSize pageSize(AuthWindow::Page page)
{
    switch (page) {
    case AuthWindow::Page::loading: return {300, 200};
    case AuthWindow::Page::connectionError: return {360, 280};
    case AuthWindow::Page::signIn: return {400, 500};
    case AuthWindow::Page::onboarding: return {560, 620};
    case AuthWindow::Page::done: return {1, 1};
    }
    // Reached only by a value outside the enum, which gets the loading page's size.
    return {300, 200};
}

// The connection-error symbol, drawn from the program's own symbols in the
// design system's secondary text colour, resolved for the appearance it is
// drawn in.
class OfflineSymbol : public QWidget {
public:
    OfflineSymbol()
    {
        setObjectName(QStringLiteral("connectionErrorSymbol"));
        setFixedSize(48, 48);
        DSPaint::repaintOnStyleChanges(this);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        Symbols::paint(painter, QRectF(rect()), QStringLiteral("wifi.slash"), 48, DSColor::textSecondary().resolved());
    }
};

// A label in the design system's secondary text colour, which reads at 4.5:1
// on the window in either appearance (the palette's placeholder colour, meant
// for the hint in an empty field, does not).
void secondaryText(QLabel* label)
{
    // A palette stores finished colours, so the adaptive colour has to be resolved anew inside the
    // callback. Setting the three groups keeps the label the same when the window loses focus or
    // is disabled.
    DSPaint::followStyleChanges(label, [label] {
        QPalette palette = label->palette();
        for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            palette.setColor(group, QPalette::WindowText, DSColor::textSecondary().resolved());
        label->setPalette(palette);
    });
}

// Borrowed, not owned: nothing here deletes it. While it is null, new windows get an empty sign-in
// page, and setting it later does not fill the pages of windows that already exist.
AuthServiceProtocol* signInService = nullptr;

} // namespace

void AuthWindow::setSignInService(AuthServiceProtocol* service)
{
    signInService = service;
}

AuthWindow::AuthWindow(QWidget* parent)
    : QWidget(parent, Qt::Window)
    , m_stack(new QStackedWidget(this))
{
    setWindowTitle(QStringLiteral("Murmelo"));
    setAutoFillBackground(true);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_stack);

    // Loading.
    auto* loading = new QWidget;
    auto* loadingLayout = new QVBoxLayout(loading);
    loadingLayout->setSpacing(16);
    loadingLayout->addStretch();
    auto* spinner = new QProgressBar;
    // Equal minimum and maximum of 0 make QProgressBar show a busy indicator instead of a
    // percentage.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedWidth(48);
    loadingLayout->addWidget(spinner, 0, Qt::AlignHCenter);
    m_loadingLabel = new QLabel;
    m_loadingLabel->setObjectName(QStringLiteral("loadingText"));
    secondaryText(m_loadingLabel);
    loadingLayout->addWidget(m_loadingLabel, 0, Qt::AlignHCenter);
    loadingLayout->addStretch();

    // Connection error.
    auto* error = new QWidget;
    auto* errorLayout = new QVBoxLayout(error);
    errorLayout->setSpacing(20);
    errorLayout->addStretch();
    errorLayout->addWidget(new OfflineSymbol, 0, Qt::AlignHCenter);
    m_errorTitle = new QLabel;
    m_errorTitle->setObjectName(QStringLiteral("connectionErrorTitle"));
    QFont titleFont = m_errorTitle->font();
    titleFont.setPixelSize(17);
    titleFont.setBold(true);
    m_errorTitle->setFont(titleFont);
    errorLayout->addWidget(m_errorTitle, 0, Qt::AlignHCenter);
    m_errorText = new QLabel;
    m_errorText->setObjectName(QStringLiteral("connectionErrorText"));
    m_errorText->setTextFormat(Qt::PlainText); // the text comes from outside
    m_errorText->setWordWrap(true);
    m_errorText->setAlignment(Qt::AlignHCenter);
    secondaryText(m_errorText);
    m_errorText->setContentsMargins(16, 0, 16, 0);
    errorLayout->addWidget(m_errorText);
    m_retryButton = new QPushButton;
    m_retryButton->setDefault(true);
    m_retryButton->setMinimumHeight(32);
    errorLayout->addWidget(m_retryButton, 0, Qt::AlignHCenter);
    errorLayout->addStretch();
    connect(m_retryButton, &QPushButton::clicked, this, &AuthWindow::retryRequested);

    // Sign-in and onboarding: the flows' views are placed here.
    m_signInPage = new QWidget;
    auto* signInLayout = new QVBoxLayout(m_signInPage);
    signInLayout->setContentsMargins(0, 0, 0, 0);
    if (signInService)
        signInLayout->addWidget(new LoginView(*signInService, 58));
    m_onboardingPage = new QWidget;
    auto* onboardingLayout = new QVBoxLayout(m_onboardingPage);
    onboardingLayout->setContentsMargins(0, 0, 0, 0);

    // The order must match AuthWindow::Page, because showPage() uses the enum's number as the
    // stack index: connectionError is 1, so the error page has to be added second. A page inserted
    // in one place needs the same position in the other.
    m_stack->addWidget(loading);
    m_stack->addWidget(error);
    m_stack->addWidget(m_signInPage);
    m_stack->addWidget(m_onboardingPage);
    m_stack->addWidget(new QWidget); // done

    connect(&LocalizationManager::shared(), &LocalizationManager::localeChanged, this, &AuthWindow::retranslate);
    // The loading label, error title and retry button have no text until this call, which needs
    // the three to exist already.
    retranslate();
    showPage(Page::loading);
}

void AuthWindow::showPage(Page page, const QString& errorText)
{
    m_page = page;
    // Other pages clear the text, so errorText() does not return an old message:
    // showPage(Page::signIn, "x") leaves it empty.
    m_errorText->setText(page == Page::connectionError ? errorText : QString());
    m_stack->setCurrentIndex(int(page));
    // Sets minimum and maximum alike, so the user cannot resize the window and a page change
    // resizes it at once.
    setFixedSize(pageSize(page));
}

QString AuthWindow::errorText() const
{
    return m_errorText->text();
}

void AuthWindow::changeEvent(QEvent* event)
{
    // Qt's own language event is a second trigger beside localeChanged. Both may arrive for one
    // change, which does no harm, as retranslate() only sets texts.
    if (event->type() == QEvent::LanguageChange)
        retranslate();
    QWidget::changeEvent(event);
}

void AuthWindow::showEvent(QShowEvent* event)
{
    // First shown centred on the screen; later the user's placement stands.
    if (!m_placed) {
        // Set even if no screen is found, so centring is tried once only. Later page changes
        // resize the window without centring it again.
        m_placed = true;
        if (QScreen* screen = this->screen()) {
            QRect frame = frameGeometry();
            // The available area leaves out panels and docks. A 300 by 200 frame in an area of
            // 1920 by 1040 at the origin lands with its top left corner at (810, 420).
            frame.moveCenter(screen->availableGeometry().center());
            move(frame.topLeft());
        }
    }
    QWidget::showEvent(event);
}

// The connection-error text is not touched here: it comes from showPage()'s caller and stays in
// the language it was given in.
void AuthWindow::retranslate()
{
    const LocalizationManager& l10n = LocalizationManager::shared();
    m_loadingLabel->setText(l10n.t(QStringLiteral("common.loading")));
    m_errorTitle->setText(l10n.t(QStringLiteral("common.connectionError")));
    m_retryButton->setText(l10n.t(QStringLiteral("common.retry")));
}
