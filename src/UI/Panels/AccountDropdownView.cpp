/*
 * Paints the sidebar's account button and builds the pop-up menu that opens above it. Account
 * state is read from the auth service each time it is needed and not kept here, so a change takes
 * effect through refresh(), which repaints the button and rebuilds the menu's rows from nothing.
 * The service's signals and a change of language both lead to refresh(). A click on a row closes
 * the menu first and runs its action afterwards. Signing in runs as a task, which may bring the
 * menu back when the service is left with an address that no browser opened.
 */
#include "UI/Panels/AccountDropdownView.h"

#include "Async/TaskHandle.h"
#include "Core/NotificationCenter.h"
#include "Core/NotificationNames.h"
#include "Localization/LocalizationManager.h"
#include "Platform/Symbols/Symbols.h"
#include "Services/Auth/AuthServiceProtocol.h"
#include "Services/Update/UpdateService.h"
#include "UI/DesignSystem/Components/DSButton.h"
#include "UI/DesignSystem/Components/DSFeedback.h"
#include "UI/DesignSystem/Components/DSText.h"
#include "UI/DesignSystem/Modifiers/DSFocusKeeper.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Modifiers/DSScreenPlacement.h"
#include "UI/DesignSystem/Modifiers/DSShapedWindow.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"
#include "UI/Panels/OfferedPopup.h"
#include "UI/Panels/PanelWidgets.h"
#include "UI/Panels/SignInAddressNotice.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QPointer>
#include <QScopeGuard>
#include <QScreen>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <functional>

namespace {

// Looks the text up on each call, so whatever is built after a change of language comes out in the
// new one. Keeping a result in a static would freeze its language.
QString t(const char* key)
{
    return LocalizationManager::shared().t(QString::fromLatin1(key));
}

// One font for both measuring and drawing the name: the badge elides with these metrics, and
// another font in the painter would make the cut text too long or too short.
const QFont& nameFont()
{
    static const QFont font = DSFont::inter(13, DSFont::Weight::semibold);
    return font;
}

// The sidebar button: avatar, name and a chevron, on a faint rounded fill
// under the pointer.
class AccountBadge : public QAbstractButton {
public:
    // Keeps a reference to the view that owns it and asks it for the account at paint time, so the
    // badge must not outlive that view; it becomes the view's child through the column layout.
    AccountBadge(const AccountDropdownView& owner, bool compact)
        : m_owner(owner)
        , m_compact(compact)
    {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        DSPaint::repaintOnStyleChanges(this);
    }
    // The height is the 30 pixel avatar with 10 above and below, 50 in all, the same as in
    // minimumSizeHint(). A compact badge asks for no more width than the avatar itself.
    QSize sizeHint() const override { return {m_compact ? 30 : 200, 30 + 2 * 10}; }
    QSize minimumSizeHint() const override { return {30, 50}; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        DSPaint::fadeWhenDisabled(painter, this);
        const QRectF area(rect());
        if (m_pointer->hovered())
            DSPaint::fill(
                painter, DSPaint::roundedRect(area, 12), DSColor::opacity(DSColor::surfaceSubtle(), 0.6).resolved());
        // Read anew on each paint, which is why refresh() needs no more than update() to show
        // another account here.
        const AccountPresentation account = m_owner.presentation();
        const qreal padding = m_compact ? 0 : 8;
        const QRectF avatar = m_compact ? QRectF(area.center().x() - 15, area.center().y() - 15, 30, 30)
                                        : QRectF(padding, area.center().y() - 15, 30, 30);
        painter.setPen(Qt::NoPen);
        painter.setBrush(
            account.isRegistered ? DSColor::Brand::subtle().resolved() : DSColor::surfaceSubtle().resolved());
        painter.drawEllipse(avatar);
        painter.setFont(DSFont::system(13, DSFont::Weight::semibold));
        painter.setPen(account.isRegistered ? DSColor::Brand::text().resolved() : DSColor::textSecondary().resolved());
        painter.drawText(avatar, Qt::AlignCenter, account.initial);
        // A compact badge ends with the avatar; the name and chevron below would have no room.
        if (m_compact)
            return;
        const QRectF chevron(area.right() - padding - 12, area.center().y() - 6, 12, 12);
        Symbols::paint(
            painter, chevron, QStringLiteral("chevron.up.chevron.down"), 10, DSColor::textTertiary().resolved());
        // The name takes what is left between avatar and chevron, with a gap of 10 on both sides.
        // At a width of 200 the avatar spans 8 to 38 and the chevron starts at 180, so the label
        // runs from 48 to 170, 122 wide.
        const QRectF label(avatar.right() + 10, area.top(), chevron.left() - 10 - avatar.right() - 10, area.height());
        painter.setFont(nameFont());
        painter.setPen(DSColor::textPrimary().resolved());
        const QString text = QFontMetricsF(nameFont()).elidedText(m_owner.shownLabel(), Qt::ElideRight, label.width());
        painter.drawText(label, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
    }

private:
    const AccountDropdownView& m_owner;
    bool m_compact;
    DSHover* m_pointer = new DSHover(this);
};

// The registration button of the sign-in section: a green label on a faint
// green fill.
PanelButton* registerButton()
{
    const QFont font = [] {
        QFont f = DSFont::system(12, DSFont::Weight::medium);
        return f;
    }();
    // The font is captured by value because the painting function runs long after registerButton()
    // has returned.
    auto* button = new PanelButton(QSize(1, 1), [font](QPainter& painter, const QRectF& rect, const PanelButton& self) {
        DSPaint::fill(
            painter, DSPaint::roundedRect(rect, 6), DSColor::opacity(DSColor::Semantic::success(), 0.08).resolved());
        const QColor color = DSColor::Semantic::success().resolved();
        const qreal textWidth = QFontMetricsF(font).horizontalAdvance(self.text());
        // Centres icon, gap and text as one group. With a width of 216 and a text of 60 the group
        // is 80 wide: the icon starts at 68, the text at 88, and 68 stay free on the right as
        // well.
        qreal x = rect.center().x() - (14 + 6 + textWidth) / 2;
        Symbols::paint(
            painter, QRectF(x, rect.center().y() - 7, 14, 14), QStringLiteral("plus.circle.fill"), 12, color);
        x += 20;
        painter.setFont(font);
        painter.setPen(color);
        painter.drawText(
            QRectF(x, rect.top(), textWidth + 1, rect.height()), Qt::AlignLeft | Qt::AlignVCenter, self.text());
    });
    button->setText(t("account.register"));
    // The width equals that of the sign-in button above it. The height comes from the font,
    // rounded up so that a fractional line height isn't cut, plus 12.
    button->setFixedHint(QSize(216, int(std::ceil(QFontMetricsF(font).height())) + 12));
    return button;
}

// The layout makes the child belong to the box, so deleting the box deletes both. The box itself
// has no parent until the caller adds it to a layout.
QWidget* padded(QWidget* child, int horizontal, int vertical)
{
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(horizontal, vertical, horizontal, vertical);
    layout->addWidget(child);
    return box;
}

} // namespace

// Cuts at a grapheme boundary, not after one QChar, so an emoji made of a surrogate pair or a
// letter followed by a combining accent stays whole. Empty text gives an empty initial; the
// fallback of 1 covers a finder that reports no boundary.
QString AccountPresentation::firstGraphemeUpper(const QString& text)
{
    if (text.isEmpty())
        return {};
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    const qsizetype end = finder.toNextBoundary();
    return text.left(end > 0 ? end : 1).toUpper();
}

AccountPresentation AccountPresentation::from(bool isAuthenticated, const std::optional<AuthUser>& user)
{
    AccountPresentation account;
    const bool anonymousUser = user && user->isAnonymous;
    // Three things must hold: the service says authenticated, there is a user, and that user isn't
    // anonymous. An authenticated anonymous user therefore still gets the sign-in section and no
    // Sign out row.
    account.isRegistered = isAuthenticated && !anonymousUser && user.has_value();
    const std::optional<QString> fullName = user ? user->fullName : std::nullopt;
    const std::optional<QString> email = user ? user->email : std::nullopt;
    if (fullName && !fullName->isEmpty())
        account.displayName = *fullName;
    else if (email)
        account.displayName = *email;
    else
        account.displayName = t("account.user");
    // The same order as for the display name, full name before email, but an empty email is passed
    // over too. With neither, a registered account shows "?" and an unregistered one "A".
    if (fullName && !fullName->isEmpty())
        account.initial = firstGraphemeUpper(*fullName);
    else if (email && !email->isEmpty())
        account.initial = firstGraphemeUpper(*email);
    else
        account.initial = account.isRegistered ? QStringLiteral("?") : QStringLiteral("A");
    // Left unset for an unregistered account even if its user carries an email; rebuildPopover()
    // takes the missing value as the sign to leave the header out.
    if (account.isRegistered && email)
        account.emailHeader = *email;
    return account;
}

MenuItemButton::MenuItemButton(const QString& icon, const QString& title, const std::optional<QString>& shortcut,
    bool isDestructive, QWidget* parent)
    : QAbstractButton(parent)
    , m_icon(icon)
    , m_shortcut(shortcut)
    , m_destructive(isDestructive)
    , m_pointer(new DSHover(this))
{
    setText(title);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    DSPaint::repaintOnStyleChanges(this);
    // The mark lets the focus keeper in rebuildPopover() tell this row from the others when it
    // looks for a place to put the keyboard focus.
    if (isDestructive)
        DSFocusKeeper::markDestructive(this);
}

QSize MenuItemButton::sizeHint() const
{
    const QFontMetricsF metrics(DSFont::labelMedium());
    // 232 is the menu's 240 less the 4 on each side that addRow puts around a row. The 16 are the
    // 8 above and below that paintEvent() takes off again.
    return {232, int(std::ceil(qMax<qreal>(metrics.height(), 14))) + 16};
}

void MenuItemButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    DSPaint::fadeWhenDisabled(painter, this);
    const QRectF area(rect());
    // isDown() is tested as well because a button pressed with the space bar is down without the
    // pointer being over it.
    if (m_pointer->hovered() || isDown())
        DSPaint::fill(
            painter, DSPaint::roundedRect(area, 12), DSColor::opacity(DSColor::surfaceSubtle(), 0.6).resolved());
    const QRectF inner = area.adjusted(12, 8, -12, -8);
    const QColor iconColor = (m_destructive ? DSColor::Semantic::error() : DSColor::textSecondary()).resolved();
    const QColor titleColor = (m_destructive ? DSColor::Semantic::error() : DSColor::textPrimary()).resolved();
    Symbols::paint(painter, QRectF(inner.left(), inner.center().y() - 9, 18, 18), m_icon, 12, iconColor);
    qreal right = inner.right();
    if (m_shortcut) {
        const QFontMetricsF metrics(DSFont::monoSmall());
        const qreal width = metrics.horizontalAdvance(*m_shortcut);
        painter.setFont(DSFont::monoSmall());
        painter.setPen(DSColor::textTertiary().resolved());
        painter.drawText(QRectF(right - width - 1, inner.top(), width + 1, inner.height()),
            Qt::AlignRight | Qt::AlignVCenter, *m_shortcut);
        // The shortcut is laid out first and the title gets the rest. In a row 232 wide the
        // content spans 12 to 220; a shortcut 40 wide moves the right edge to 172, so the title
        // has 38 to 172, 134 pixels, before it is elided.
        right -= width + 8;
    }
    painter.setFont(DSFont::labelMedium());
    painter.setPen(titleColor);
    const QRectF titleRect(inner.left() + 18 + 8, inner.top(), right - inner.left() - 26, inner.height());
    painter.drawText(dsLabelCentered(titleRect), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
        QFontMetricsF(DSFont::labelMedium()).elidedText(text(), Qt::ElideRight, titleRect.width()));
}

// The popup's own window: a rounded elevated card.
class AccountPopover : public OfferedPopup {
public:
    explicit AccountPopover(QWidget* parent)
        : OfferedPopup(parent)
    {
        DSShapedWindow::follow(
            this, [](const QRectF& rect) { return DSPaint::roundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), 12); });
        setFixedWidth(240);
        DSPaint::repaintOnStyleChanges(this);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        DSPaint::elevatedCard(painter, QRectF(rect()), 12);
    }
};

AccountDropdownView::AccountDropdownView(AuthServiceProtocol& authService, bool isCompact, OpenSettings onOpenSettings,
    OpenUsage onOpenUsage, QWidget* parent)
    : QWidget(parent)
    , m_service(authService)
    , m_compact(isCompact)
    , m_onOpenSettings(std::move(onOpenSettings))
    , m_onOpenUsage(std::move(onOpenUsage))
    , m_checkForUpdates([] { UpdateService::shared().checkForUpdates(); })
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(new DSDivider);
    m_button = new AccountBadge(*this, isCompact);
    column->addWidget(m_button);
    connect(m_button, &QAbstractButton::clicked, this, &AccountDropdownView::togglePopover);

    auto* popover = new AccountPopover(this);
    // Its rows change with the account while it is open: it is placed again.
    DSScreenPlacement::followSize(popover, [this] { placePopover(); });
    popover->setPlacement([this] {
        // Size before position: placePopover() works out the top edge from the menu's height.
        m_popover->adjustSize();
        placePopover();
    });
    // Put away while it offers the sign-in page's address (another
    // application took the focus), it comes back with the program's focus.
    popover->setReturnsWhile([this] { return m_service.unopenedSignInAddress().has_value(); });
    m_popover = popover;
    m_popoverLayout = new QVBoxLayout(m_popover);
    m_popoverLayout->setContentsMargins(0, 8, 0, 8);
    m_popoverLayout->setSpacing(0);
    // Ties the window to the layout's size hint, so its height follows the rows as they come and
    // go. The width stays 240 only because the parts add up to it: 216 with 12 on each side, or
    // 232 with 4. A wider row would widen the menu.
    m_popoverLayout->setSizeConstraint(QLayout::SetFixedSize);

    // The service is known here only by its interface, so its signals are looked up by name at run
    // time. One that is no QObject, or lacks a signal, is accepted and simply causes no refresh
    // for it. The names must stay in Qt's normalized form, without spaces, and refresh() must
    // remain a slot.
    if (auto* object = dynamic_cast<QObject*>(&authService)) {
        if (object->metaObject()->indexOfSignal("isAuthenticatedChanged(bool)") >= 0)
            connect(object, SIGNAL(isAuthenticatedChanged(bool)), this, SLOT(refresh()));
        if (object->metaObject()->indexOfSignal("currentUserChanged()") >= 0)
            connect(object, SIGNAL(currentUserChanged()), this, SLOT(refresh()));
        // A sign-in page offered to be opened by hand comes with the end of
        // loading (and, when the opener failed, an error) and goes with an error.
        if (object->metaObject()->indexOfSignal("errorChanged()") >= 0)
            connect(object, SIGNAL(errorChanged()), this, SLOT(refresh()));
        if (object->metaObject()->indexOfSignal("isLoadingChanged(bool)") >= 0)
            connect(object, SIGNAL(isLoadingChanged(bool)), this, SLOT(refresh()));
    }
    connect(&LocalizationManager::shared(), &LocalizationManager::localeChanged, this, &AccountDropdownView::refresh);
    // Fills the menu for the first time. It has to come last, since it uses the button, the
    // popover and its layout.
    refresh();
}

AccountDropdownView::~AccountDropdownView() = default;

AccountPresentation AccountDropdownView::presentation() const
{
    return AccountPresentation::from(m_service.isAuthenticated(), m_service.currentUser());
}

QString AccountDropdownView::shownLabel() const
{
    if (m_compact)
        return {};
    const AccountPresentation account = presentation();
    // An unregistered account gets the fixed anonymous label, even where presentation() found a
    // name or an email for it.
    return account.isRegistered ? account.displayName : t("account.anonymous");
}

void AccountDropdownView::refresh()
{
    // An address waiting to be offered went with its attempt.
    if (!m_service.unopenedSignInAddress())
        m_popover->withdraw();
    const AccountPresentation account = presentation();
    m_button->setToolTip(m_compact ? shownLabel() : QString());
    m_button->setAccessibleName(account.isRegistered ? account.displayName : t("account.anonymous"));
    m_button->update();
    // Done while the menu is closed too, so the next opening finds the rows already current.
    rebuildPopover();
}

// Makes a row without a parent; addRow gives it one. The menu is closed before the action runs, so
// it is out of the way of whatever the action opens.
MenuItemButton* AccountDropdownView::menuItem(const QString& icon, const QString& title,
    const std::optional<QString>& shortcut, bool isDestructive, std::function<void()> action)
{
    auto* row = new MenuItemButton(icon, title, shortcut, isDestructive);
    connect(row, &QAbstractButton::clicked, this, [this, action = std::move(action)] {
        closePopover();
        action();
    });
    return row;
}

void AccountDropdownView::rebuildPopover()
{
    // The open menu is built anew under the keys (the account changed, a
    // sign-in reported): they stay on the row that replaces theirs, or a
    // neighbour, never Sign out in its place.
    const DSFocusKeeper keeper(m_popover);
    // Runs on leaving the function, when the new rows exist and can take the focus. The keeper is
    // declared before the guard and so is still alive when the guard calls it.
    const auto restore = qScopeGuard([&keeper] { keeper.restore(); });
    while (QLayoutItem* item = m_popoverLayout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Hidden at once, as deleteLater() leaves the widget in place until the event loop
            // runs. Deleting directly would be wrong: a click in the menu can lead back here while
            // the clicked button is still handling it. The layout item doesn't own its widget and
            // is deleted separately.
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    const auto divider = [this] { m_popoverLayout->addWidget(padded(new DSDivider, 8, 0)); };
    const auto addRow = [this](MenuItemButton* row) { m_popoverLayout->addWidget(padded(row, 4, 0)); };
    const AccountPresentation account = presentation();

    if (account.emailHeader) {
        auto* email = new ElidedText(DSFont::caption(), DSColor::textSecondary, 1);
        email->setObjectName(QStringLiteral("account.emailHeader"));
        email->setAlignment(Qt::AlignCenter);
        email->setText(*account.emailHeader);
        email->setFixedWidth(216);
        m_popoverLayout->addWidget(padded(email, 12, 8));
        divider();
    }
    if (!account.isRegistered) {
        auto* section = new QWidget;
        section->setObjectName(QStringLiteral("account.signInSection"));
        auto* stack = new QVBoxLayout(section);
        stack->setContentsMargins(12, 8, 12, 8);
        stack->setSpacing(6);
        if (const std::optional<QUrl> address = m_service.unopenedSignInAddress())
            stack->addWidget(
                new SignInAddressNotice(*address, 216, m_service.error() == AuthError::browserNotOpened()));
        auto* signIn = new DSBrandButton(t("account.signIn"), QStringLiteral("person.fill"), DSButtonSize::sm, true);
        signIn->setFixedWidth(216);
        auto* registration = registerButton();
        stack->addWidget(signIn);
        stack->addWidget(registration);
        connect(signIn, &QAbstractButton::clicked, this, [this] {
            // Close first, then start: the task may offer the menu again, and closing afterwards
            // would put that away.
            closePopover();
            startSignIn(&AuthServiceProtocol::startLogin);
        });
        connect(registration, &QAbstractButton::clicked, this, [this] {
            closePopover();
            startSignIn(&AuthServiceProtocol::startRegistration);
        });
        m_popoverLayout->addWidget(section);
        divider();
    }
    addRow(menuItem(QStringLiteral("gearshape"), t("common.settings"), QStringLiteral("Ctrl+,"), false, [this] {
        if (m_onOpenSettings)
            m_onOpenSettings(std::nullopt);
    }));
    // Without a handler of its own, usage opens as a page of the settings window; with neither
    // handler the row just closes the menu.
    addRow(menuItem(QStringLiteral("chart.bar"), t("sidebar.usage"), std::nullopt, false, [this] {
        if (m_onOpenUsage)
            m_onOpenUsage();
        else if (m_onOpenSettings)
            m_onOpenSettings(usageDestination);
    }));
    divider();
    addRow(menuItem(
        QStringLiteral("arrow.triangle.2.circlepath"), t("account.checkForUpdates"), std::nullopt, false, [this] {
            if (m_checkForUpdates)
                m_checkForUpdates();
        }));
    if (account.isRegistered) {
        divider();
        // Only posts the request. This menu changes when the service reports the new state through
        // its signals.
        addRow(menuItem(QStringLiteral("rectangle.portrait.and.arrow.right"), t("account.signOut"), std::nullopt, true,
            [] { NotificationCenter::shared().post(NotificationNames::userDidRequestLogout); }));
    }
    if (m_quit) {
        divider();
        addRow(menuItem(QStringLiteral("xmark"), t("menu.quit"), QStringLiteral("Ctrl+Q"), false, [this] {
            if (m_quit)
                m_quit();
        }));
    }
    // Brings the size up to date before the position, which depends on it. A hidden menu isn't
    // placed here, as togglePopover() does that on opening.
    m_popover->adjustSize();
    if (m_popover->isVisible())
        placePopover();
}

// Takes the service's method as a pointer so that login and registration share one path. The view
// may be destroyed before the task begins or while it waits, so the guarded pointer is tested at
// the start and again after the wait, before any member is touched.
void AccountDropdownView::startSignIn(QCoro::Task<void> (AuthServiceProtocol::*start)())
{
    QPointer<AccountDropdownView> self(this);
    TaskHandle::start([self, start](CancellationToken) -> QCoro::Task<void> {
        if (!self)
            co_return;
        auto starting = (self->m_service.*start)();
        co_await std::move(starting);
        // Without a browser nothing else would show: the menu opens again
        // with the reason and the address to open by hand. The opener may
        // have taken up to its wait to answer, and the browser it started may
        // have the keyboard by now: the menu, a pop-up that would take the
        // keyboard, waits until the program is active.
        if (self && self->m_service.unopenedSignInAddress() && !self->m_popover->isVisible())
            self->m_popover->offer();
    });
}

// Rebuilds at once because the Quit row exists only while a handler is set; passing an empty
// function removes it.
void AccountDropdownView::setQuit(std::function<void()> quit)
{
    m_quit = std::move(quit);
    rebuildPopover();
}

// Walks the layout and not the popover's children, among which replaced rows may still be waiting
// for deletion. Dividers, the email header and the sign-in section hold no MenuItemButton and are
// passed over, so the result is in the order shown.
QList<MenuItemButton*> AccountDropdownView::rows() const
{
    QList<MenuItemButton*> result;
    for (int i = 0; i < m_popoverLayout->count(); ++i) {
        if (QWidget* box = m_popoverLayout->itemAt(i)->widget())
            if (auto* row = box->findChild<MenuItemButton*>())
                result.append(row);
    }
    return result;
}

// Direct children only, so a button nested inside the address notice isn't counted. The list is
// empty for a registered account, which has no such section.
QList<QAbstractButton*> AccountDropdownView::signInButtons() const
{
    for (int i = 0; i < m_popoverLayout->count(); ++i) {
        QWidget* box = m_popoverLayout->itemAt(i)->widget();
        if (box && box->objectName() == QLatin1String("account.signInSection"))
            return box->findChildren<QAbstractButton*>(Qt::FindDirectChildrenOnly);
    }
    return {};
}

QString AccountDropdownView::emailHeaderText() const
{
    for (int i = 0; i < m_popoverLayout->count(); ++i) {
        QWidget* box = m_popoverLayout->itemAt(i)->widget();
        if (auto* email = box ? box->findChild<ElidedText*>(QStringLiteral("account.emailHeader")) : nullptr)
            return email->text();
    }
    return {};
}

bool AccountDropdownView::isPopoverShown() const
{
    return m_popover->isVisible();
}

void AccountDropdownView::togglePopover()
{
    if (m_popover->isVisible()) {
        closePopover();
        return;
    }
    m_popover->adjustSize();
    placePopover();
    m_popover->show();
}

void AccountDropdownView::placePopover()
{
    // Above the button, its left edges lined up, and within the screen.
    const QPoint anchor = m_button->mapToGlobal(QPoint(0, 0));
    // Leaves a gap of 4 above the button: with the button's top at 700 and a menu 300 high, the
    // menu starts at 396 and ends at 696, unless the screen's edges call for another place.
    DSScreenPlacement::place(m_popover, QPoint(anchor.x(), anchor.y() - m_popover->height() - 4), m_button);
}

void AccountDropdownView::closePopover()
{
    m_popover->dismiss();
}
