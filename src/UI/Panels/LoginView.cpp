/*
 * Shows the sign-in screen and keeps it in step with the auth service. Clicks start a sign-in, a
 * registration or a session without an account; the service's signals lead to refresh(), which
 * reads the service's state, picks one status and shows the matching page of the status stack. A
 * session request that fails offline sets m_waitingForNetwork, and the next connected signal tries
 * again. retranslate() sets the texts and ends in refresh(), which is also how the constructor
 * first fills the screen.
 */
#include "UI/Panels/LoginView.h"

#include "Core/ProductSite.h"
#include "Localization/LocalizationManager.h"
#include "Platform/Symbols/Symbols.h"
#include "Services/Auth/AuthServiceProtocol.h"
#include "Services/Network/NetworkMonitorService.h"
#include "UI/DesignSystem/Components/BrandButton.h"
#include "UI/DesignSystem/Components/DSText.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"
#include "UI/Panels/DesktopOpening.h"
#include "UI/Panels/PanelWidgets.h"
#include "UI/Panels/SignInAddressNotice.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QIcon>
#include <QPainter>
#include <QPointer>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace {

constexpr int buttonColumnWidth = 280;

QString t(const char* key)
{
    return LocalizationManager::shared().t(QString::fromLatin1(key));
}

// A brand button stretched to the column, with an optional leading symbol.
class LoginButton : public BrandButton {
public:
    LoginButton(std::optional<QString> symbol, BrandButtonStyle style)
        : BrandButton(QString(), style)
        , m_symbol(std::move(symbol))
    {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setCursor(Qt::PointingHandCursor);
    }
    // The height is the label's, rounded up, plus 10 above and below and 4 more: a label 17 high
    // gives 41.
    QSize sizeHint() const override
    {
        const QFontMetricsF metrics(MurmeloFont::buttonLabel());
        return {buttonColumnWidth, int(std::ceil(metrics.height())) + 2 * 10 + 4};
    }

protected:
    void paintButton(QPainter& painter, const QRectF& shape) override
    {
        const BrandButtonLook look = currentLook();
        // Set before anything is drawn, so that fill, border, symbol and label fade together.
        painter.setOpacity(look.opacity);
        DSPaint::fill(painter, DSPaint::roundedRect(shape, 8), look.fill.resolved());
        if (look.border)
            DSPaint::strokeInside(painter, shape, 8, look.border->resolved(), 1);
        const QFont& font = MurmeloFont::buttonLabel();
        const QFontMetricsF metrics(font);
        const qreal textWidth = metrics.horizontalAdvance(text());
        const qreal symbolWidth = m_symbol ? 16 + 8 : 0;
        // Centres symbol and text as one group. On a shape 280 wide with a text 100 wide, the
        // group is 124 wide and starts at 78: the symbol covers 78 to 94, the text 102 to 202, and
        // 78 is left on the right too.
        qreal x = shape.center().x() - (textWidth + symbolWidth) / 2;
        const QColor color = look.label.resolved();
        if (m_symbol) {
            Symbols::paint(painter, QRectF(x, shape.center().y() - 8, 16, 16), *m_symbol, 14, color);
            x += symbolWidth;
        }
        painter.setFont(font);
        painter.setPen(color);
        // The extra 1 keeps a fractional text width from cutting the last glyph.
        painter.drawText(dsLabelCentered(QRectF(x, shape.top(), textWidth + 1, shape.height())),
            Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
    }

private:
    std::optional<QString> m_symbol;
};

// The circular progress indicator of a sign-in under way.
class Spinner : public QWidget {
public:
    explicit Spinner(QWidget* parent = nullptr)
        : QWidget(parent)
    {
        setFixedSize(18, 18);
        m_timer.setInterval(30);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            // 12 degrees every 30 ms make a full turn in 30 ticks, 900 ms; the remainder keeps the
            // angle between 0 and 359.
            m_angle = (m_angle + 12) % 360;
            update();
        });
    }

protected:
    // The timer runs only while the spinner is visible, so it causes no repaints while the status
    // stack shows another page.
    void showEvent(QShowEvent*) override { m_timer.start(); }
    void hideEvent(QHideEvent*) override { m_timer.stop(); }
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPen pen(DSColor::textSecondary().resolved(), 2);
        pen.setCapStyle(Qt::RoundCap);
        painter.setPen(pen);
        // drawArc() counts in sixteenths of a degree, counter-clockwise, so the negated start
        // makes the arc turn clockwise, and 270 * 16 leaves a quarter open. The inset of 2 keeps
        // the pen inside the widget.
        painter.drawArc(QRectF(rect()).adjusted(2, 2, -2, -2), -m_angle * 16, 270 * 16);
    }

private:
    QTimer m_timer;
    int m_angle = 0;
};

// The error row: a warning symbol and the error's text on a faint red card.
class ErrorRow : public QWidget {
public:
    // Adding the text to the row makes this widget its parent and owner; the caller keeps the
    // pointer only to change the text later.
    explicit ErrorRow(ElidedText* text, const QString& symbol = QStringLiteral("exclamationmark.triangle.fill"))
    {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(14, 8, 14, 8);
        row->setSpacing(8);
        row->addWidget(new DSSymbol(symbol, 12, DSColor::Brand::base, QSize(14, 14)), 0, Qt::AlignVCenter);
        row->addWidget(text, 1);
        setMaximumWidth(340);
        // The card grows no wider than its size hint or 340, whichever is less.
        setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
        DSPaint::repaintOnStyleChanges(this);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF shape(rect());
        DSPaint::fill(
            painter, DSPaint::roundedRect(shape, 10), DSColor::opacity(DSColor::Semantic::error(), 0.1).resolved());
        DSPaint::strokeInside(painter, shape, 10, DSColor::opacity(DSColor::Semantic::error(), 0.18).resolved(), 1);
    }
};

// The button starts at 1 by 1 and gets its real size from fitLink() once it has a text.
PanelButton* linkButton()
{
    auto* link = new PanelButton(QSize(1, 1), [](QPainter& painter, const QRectF& rect, const PanelButton& button) {
        painter.setFont(DSFont::badge());
        painter.setPen(DSColor::textSecondary().resolved());
        QFont font = DSFont::badge();
        font.setUnderline(button.isHovered());
        painter.setFont(font);
        painter.drawText(rect, Qt::AlignCenter, button.text());
    });
    return link;
}

// Must run after each change of the text, since the hint does not follow it: a text 41.3 wide
// gives 42 + 2 = 44.
void fitLink(PanelButton* link)
{
    const QFontMetricsF metrics(DSFont::badge());
    link->setFixedHint(
        QSize(int(std::ceil(metrics.horizontalAdvance(link->text()))) + 2, int(std::ceil(metrics.height()))));
}

} // namespace

// Keeps authService by reference, so the service must outlive the view. Every widget has to exist
// before retranslate() is called at the end, because it and refresh() use them unchecked.
LoginView::LoginView(AuthServiceProtocol& authService, qreal statusAreaHeight, QWidget* parent)
    : QWidget(parent)
    , m_service(authService)
    , m_statusAreaHeight(int(std::lround(statusAreaHeight)))
{
    setObjectName(QStringLiteral("login.screen"));
    setFixedSize(400, 500);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    column->addSpacing(24);
    // The view's size is fixed, so this stretch and the two further down share equally the height
    // the contents leave.
    column->addStretch(1);

    // Header.
    auto* logo = new AppIconView(80, 16);
    logo->setObjectName(QStringLiteral("login.logo"));
    column->addWidget(logo, 0, Qt::AlignHCenter);
    column->addSpacing(10);
    QFont titleFont = DSFont::system(24, DSFont::Weight::bold);
    m_title = new DSText(QString(), titleFont, DSColor::textPrimary);
    m_title->setObjectName(QStringLiteral("login.title"));
    column->addWidget(m_title, 0, Qt::AlignHCenter);
    column->addSpacing(10);
    m_subtitle = new DSText(QString(), DSFont::system(13, DSFont::Weight::medium), DSColor::textSecondary);
    m_subtitle->setObjectName(QStringLiteral("login.subtitle"));
    column->addWidget(m_subtitle, 0, Qt::AlignHCenter);

    column->addSpacing(16);
    column->addStretch(1);

    // Buttons.
    auto* buttons = new QWidget;
    buttons->setFixedWidth(buttonColumnWidth);
    auto* buttonColumn = new QVBoxLayout(buttons);
    buttonColumn->setContentsMargins(0, 0, 0, 0);
    buttonColumn->setSpacing(12);
    m_signIn = new LoginButton(QStringLiteral("person.fill"), BrandButtonStyle::gold);
    m_signIn->setObjectName(QStringLiteral("login.signInButton"));
    m_createAccount = new LoginButton(QStringLiteral("plus.circle.fill"), BrandButtonStyle::primary);
    m_createAccount->setObjectName(QStringLiteral("login.createAccountButton"));
    m_continueWithout = new LoginButton(std::nullopt, BrandButtonStyle::ghost);
    buttonColumn->addWidget(m_signIn);
    buttonColumn->addWidget(m_createAccount);
    buttonColumn->addWidget(m_continueWithout);
    column->addWidget(buttons, 0, Qt::AlignHCenter);

    // Status area: nothing, progress with cancel, or the error row; its
    // height never changes so nothing below it moves.
    m_statusArea = new QWidget;
    m_statusArea->setFixedHeight(m_statusAreaHeight);
    auto* statusLayout = new QVBoxLayout(m_statusArea);
    statusLayout->setContentsMargins(0, 0, 0, 0);
    m_statusStack = new QStackedWidget;
    statusLayout->addWidget(m_statusStack);
    // The empty page, index 0. refresh() uses int(m_status) as the index, so the pages must be
    // added in the order of the Status values: empty, loading, error, address notice, offline.
    m_statusStack->addWidget(new QWidget);

    auto* loading = new QWidget;
    auto* loadingColumn = new QVBoxLayout(loading);
    loadingColumn->setContentsMargins(0, 4, 0, 0);
    loadingColumn->setSpacing(8);
    auto* spinner = new Spinner;
    spinner->setObjectName(QStringLiteral("login.loadingIndicator"));
    loadingColumn->addWidget(spinner, 0, Qt::AlignHCenter);
    m_cancel = new PanelButton(QSize(1, 1), [](QPainter& painter, const QRectF& rect, const PanelButton& button) {
        DSPaint::fill(painter, DSPaint::capsule(rect), DSColor::opacity(DSColor::Brand::base(), 0.1).resolved());
        // The same font that retranslate() measures the label with; if one changes, the other must
        // too, or the text no longer fits the capsule.
        QFont font = DSFont::caption();
        font.setWeight(QFont::Weight(DSFont::numericWeight(DSFont::Weight::medium)));
        painter.setFont(font);
        painter.setPen(DSColor::Brand::base().resolved());
        painter.drawText(dsLabelCentered(rect), Qt::AlignCenter, button.text());
    });
    loadingColumn->addWidget(m_cancel, 0, Qt::AlignHCenter);
    loadingColumn->addStretch();
    m_statusStack->addWidget(loading);

    auto* errorPage = new QWidget;
    auto* errorLayout = new QVBoxLayout(errorPage);
    errorLayout->setContentsMargins(0, 0, 0, 0);
    m_errorText = new ElidedText(DSFont::caption(), DSColor::textSecondary, 2);
    auto* errorRow = new ErrorRow(m_errorText);
    errorRow->setObjectName(QStringLiteral("login.errorMessage"));
    errorLayout->addWidget(errorRow, 0, Qt::AlignCenter);
    m_statusStack->addWidget(errorPage);

    // Stays empty until refresh() puts a notice in it for an address the service reports.
    m_noticePage = new QWidget;
    auto* noticeLayout = new QVBoxLayout(m_noticePage);
    noticeLayout->setContentsMargins(0, 0, 0, 0);
    m_statusStack->addWidget(m_noticePage);

    auto* offlinePage = new QWidget;
    auto* offlineLayout = new QVBoxLayout(offlinePage);
    offlineLayout->setContentsMargins(0, 0, 0, 0);
    m_offlineText = new ElidedText(DSFont::caption(), DSColor::textSecondary, 2);
    auto* offlineRow = new ErrorRow(m_offlineText, QStringLiteral("wifi.slash"));
    offlineRow->setObjectName(QStringLiteral("login.offlineMessage"));
    offlineLayout->addWidget(offlineRow, 0, Qt::AlignCenter);
    m_statusStack->addWidget(offlinePage);
    column->addWidget(m_statusArea);

    column->addSpacing(10);
    column->addStretch(1);

    // Legal links.
    auto* legal = new QWidget;
    legal->setObjectName(QStringLiteral("login.termsText"));
    auto* legalRow = new QHBoxLayout(legal);
    legalRow->setContentsMargins(0, 0, 0, 16);
    legalRow->setSpacing(4);
    m_terms = linkButton();
    m_privacy = linkButton();
    auto* dot = new DSText(QStringLiteral("\u00B7"), DSFont::badge(), DSColor::textSecondary);
    legalRow->addWidget(m_terms);
    legalRow->addWidget(dot);
    legalRow->addWidget(m_privacy);
    column->addWidget(legal, 0, Qt::AlignHCenter);

    // Another way on replaces a wait for the network.
    connect(m_signIn, &QAbstractButton::clicked, this, [this] {
        m_waitingForNetwork = false;
        m_service.startLogin();
    });
    connect(m_createAccount, &QAbstractButton::clicked, this, [this] {
        m_waitingForNetwork = false;
        m_service.startRegistration();
    });
    connect(m_continueWithout, &QAbstractButton::clicked, this, &LoginView::continueWithoutAccount);
    // Tries again only if an earlier request failed for lack of a network.
    // continueWithoutAccount() clears the flag first, so a second connected signal does not start
    // a second request.
    connect(
        &NetworkMonitorService::shared(), &NetworkMonitorService::connectivityChanged, this, [this](bool connected) {
            if (connected && m_waitingForNetwork)
                continueWithoutAccount();
        });
    connect(m_cancel, &QAbstractButton::clicked, this, [this] { m_service.cancelAuth(); });
    connect(
        m_terms, &QAbstractButton::clicked, this, [this] { DesktopOpening::openPage(ProductSite::terms(), m_terms); });
    connect(m_privacy, &QAbstractButton::clicked, this,
        [this] { DesktopOpening::openPage(ProductSite::privacy(), m_privacy); });

    // The service need not be a QObject, and one that is may lack these signals, so they are
    // looked up by name at run time; checking first avoids Qt's warning about an unknown signal.
    // The bool is dropped, since refresh() asks the service itself. Without the signals, the
    // screen follows only its own calls to refresh().
    if (auto* object = dynamic_cast<QObject*>(&authService)) {
        if (object->metaObject()->indexOfSignal("isLoadingChanged(bool)") >= 0)
            connect(object, SIGNAL(isLoadingChanged(bool)), this, SLOT(refresh()));
        if (object->metaObject()->indexOfSignal("errorChanged()") >= 0)
            connect(object, SIGNAL(errorChanged()), this, SLOT(refresh()));
    }
    connect(&LocalizationManager::shared(), &LocalizationManager::localeChanged, this, &LoginView::retranslate);
    DSPaint::repaintOnStyleChanges(this);
    retranslate();
}

// Sets the texts first, because the sizes of the links and the cancel button are measured from
// them, and calls refresh() last, which rebuilds a notice made in another language. It can run
// twice for one change of language, with the same result.
void LoginView::retranslate()
{
    m_title->setText(t("login.appTitle"));
    m_subtitle->setText(t("login.subtitle"));
    m_signIn->setText(t("login.signInWithGoogle"));
    m_createAccount->setText(t("login.createAccount"));
    m_continueWithout->setText(t("login.continueWithout"));
    m_terms->setText(t("login.terms"));
    m_privacy->setText(t("login.privacy"));
    fitLink(m_terms);
    fitLink(m_privacy);
    m_cancel->setText(t("login.cancelSignIn"));
    m_offlineText->setText(t("login.continueWhenOnline"));
    QFont font = DSFont::caption();
    font.setWeight(QFont::Weight(DSFont::numericWeight(DSFont::Weight::medium)));
    const QFontMetricsF metrics(font);
    // The capsule leaves about 10 on each side and 4 above and below: a text 60.5 wide gives 61 +
    // 20 = 81.
    m_cancel->setFixedHint(
        QSize(int(std::ceil(metrics.horizontalAdvance(m_cancel->text()))) + 20, int(std::ceil(metrics.height())) + 8));
    refresh();
}

// Runs for the button and when the network returns. The offline message is taken down before the
// request starts, so the screen does not claim to wait while a new try is under way.
void LoginView::continueWithoutAccount()
{
    if (m_waitingForNetwork) {
        m_waitingForNetwork = false;
        refresh();
    }
    // The returned task is dropped: a QCoro task starts at once and runs on without its handle.
    createAnonymousSession(QPointer<LoginView>(this), m_service);
}

// The view may be destroyed while the request runs, so it is reached only through self and after a
// check; service is a plain reference and must outlive the request. Success changes nothing here,
// and exceptions stop here, as nobody awaits the task.
QCoro::Task<void> LoginView::createAnonymousSession(QPointer<LoginView> self, AuthServiceProtocol& service)
{
    try {
        co_await service.createAnonymousSession();
    } catch (...) {
        // Offline the request cannot succeed: the screen says so and tries
        // again once the network is back. Any other failure leaves the screen
        // as it is, ready for another try.
        if (self && !NetworkMonitorService::shared().isConnected()) {
            // Set before refresh(), which reads it to choose the offline page.
            self->m_waitingForNetwork = true;
            self->refresh();
        }
    }
}

// Works out the status area anew from the service and m_waitingForNetwork. The first that applies
// wins: loading, an unopened address, the wait for the network, an error. An error that comes with
// an address therefore shows the notice, not the error row. While loading, the address counts as
// absent, so an earlier notice is removed.
void LoginView::refresh()
{
    const bool loading = m_service.isLoading();
    const std::optional<AuthError> error = m_service.error();
    const std::optional<QUrl> address = loading ? std::nullopt : m_service.unopenedSignInAddress();
    if (loading)
        m_status = Status::loading;
    else if (address)
        m_status = Status::noBrowser;
    else if (m_waitingForNetwork)
        m_status = Status::offline;
    else
        m_status = error ? Status::error : Status::none;
    // The error is read only under Status::error, which is chosen only when there is one. In any
    // other status the text is cleared, and errorText() returns an empty string.
    m_errorText->setText(m_status == Status::error ? error->userMessage() : QString());
    // The notice is made anew for another address (or another language).
    const bool openerFailed = error == AuthError::browserNotOpened();
    // A refresh that changes none of these keeps the widget, so repeated signals do not replace
    // the notice while the user is busy with it.
    if (m_notice
        && (!address || *address != m_noticeAddress || openerFailed != m_noticeOpenerFailed
            || m_noticeLocale != LocalizationManager::shared().locale())) {
        // Deleting the widget also takes it out of the page's layout. The pointer must be cleared,
        // since the test below and the area's height depend on it.
        delete m_notice;
        m_notice = nullptr;
    }
    if (address && !m_notice) {
        m_notice = new SignInAddressNotice(*address, buttonColumnWidth, openerFailed);
        m_noticeAddress = *address;
        m_noticeOpenerFailed = openerFailed;
        m_noticeLocale = LocalizationManager::shared().locale();
        m_noticePage->layout()->addWidget(m_notice);
        // Has to follow addWidget(), because setAlignment() looks the widget up among the layout's
        // items.
        m_noticePage->layout()->setAlignment(m_notice, Qt::AlignHCenter | Qt::AlignTop);
    }
    // A notice sets the area to its own height; without one the area returns to its usual height.
    // The three stretches take up the difference.
    m_statusArea->setFixedHeight(m_notice ? m_notice->sizeHint().height() : m_statusAreaHeight);
    m_statusStack->setCurrentIndex(int(m_status));
    // While a sign-in is under way no second one can be started from here; the cancel button stays
    // usable.
    for (BrandButton* button : {m_signIn, m_createAccount, m_continueWithout})
        button->setEnabled(!loading);
}

QString LoginView::errorText() const
{
    return m_errorText->text();
}

void LoginView::changeEvent(QEvent* event)
{
    // Qt sends this event when a translator is installed or removed, independently of
    // localeChanged, so the texts are set here as well.
    if (event->type() == QEvent::LanguageChange)
        retranslate();
    QWidget::changeEvent(event);
}

void LoginView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), DSColor::themeCream().resolved());
}
