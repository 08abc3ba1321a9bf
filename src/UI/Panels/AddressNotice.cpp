/*
 * Builds the texts, the widget and the pop-up that hand the user an address the desktop did not
 * open. content() turns the kind of address and the outcome into texts and a value to copy, the
 * widget's constructor lays these out, and offerBy() puts the widget into a NoticePopup. A list
 * shared by the pop-ups lets offerBy() find an earlier notice for the same address. The pop-ups
 * are children of the anchor's window and delete themselves once dismissed.
 */
#include "UI/Panels/AddressNotice.h"

#include "Localization/LocalizationManager.h"
#include "UI/DesignSystem/Components/DSButton.h"
#include "UI/DesignSystem/Components/DSText.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Modifiers/DSShapedWindow.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"
#include "UI/DesignSystem/Tokens/DSMetrics.h"
#include "UI/Panels/OfferedPopup.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// The keys passed here are plain ASCII literals, so the Latin-1 conversion loses nothing.
QString t(const char* key)
{
    return LocalizationManager::shared().t(QString::fromLatin1(key));
}

// Wraps the texts and fixes the address field; the pop-up itself is wider by the padding on both
// sides.
constexpr int popupTextWidth = 300;

// The frame of a notice shown by a control: a raised rounded card, offered
// for one address.
class NoticePopup : public OfferedPopup {
public:
    NoticePopup(QWidget* anchor, const AddressNotice::Content& content, const QString& address)
        : OfferedPopup(anchor->window())
        , m_anchor(anchor)
        , m_content(content)
        , m_address(address)
    {
        setObjectName(QStringLiteral("addressNoticePopup"));
        DSShapedWindow::follow(this,
            [](const QRectF& rect) { return DSPaint::roundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), DSRadius::md); });
        DSPaint::repaintOnStyleChanges(this);
        auto* layout = new QVBoxLayout(this);
        const int padding = int(DSSpacing::md);
        layout->setContentsMargins(padding, padding, padding, padding);
        // Holds the pop-up at its layout's size hint, so it can follow the content when the hidden
        // "copied" label appears.
        layout->setSizeConstraint(QLayout::SetFixedSize);
        layout->addWidget(new AddressNotice(content, popupTextWidth));
        setPlacement([this] { placeByAnchor(); });
        // Done when the user closed it; it lives with the window (a page
        // built anew replaces the control it was shown by).
        connect(this, &OfferedPopup::dismissed, this, &QObject::deleteLater);
        living().append(this);
    }
    // Runs after a dismissal as well as when the window is destroyed, so living() keeps no
    // dangling pointer. When offerBy() has already taken the entry out, this removes nothing.
    ~NoticePopup() override { living().removeAll(this); }

    // The notices that are shown or wait to be.
    static QList<NoticePopup*>& living()
    {
        // Holds plain pointers and owns none of them.
        static QList<NoticePopup*> popups;
        return popups;
    }

    QWidget* hostWindow() const { return parentWidget(); }
    const AddressNotice::Content& content() const { return m_content; }
    const QString& address() const { return m_address; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        DSPaint::elevatedCard(painter, QRectF(rect()), DSRadius::md);
    }

private:
    // Prefers the space below the anchor, flips above it when the bottom edge would leave the
    // screen, then clamps both axes to the available area.
    void placeByAnchor()
    {
        // The size must be settled first, because the edges below are worked out from it.
        adjustSize();
        // By the control, or where it was when the control is gone.
        if (!m_anchor)
            return;
        const QSize size = this->size();
        const QPoint below = m_anchor->mapToGlobal(QPoint(0, m_anchor->height() + int(DSSpacing::xxs)));
        QRect place(below, size);
        if (QScreen* screen = m_anchor->screen()) {
            const QRect room = screen->availableGeometry();
            if (place.bottom() > room.bottom())
                place.moveBottom(m_anchor->mapToGlobal(QPoint(0, 0)).y() - int(DSSpacing::xxs));
            // QRect's right edge is left + width - 1, hence the + 1: with a room from 0 to 1919
            // and a pop-up 324 wide, the largest left is 1596. For a pop-up wider than the room,
            // std::max keeps the upper bound from falling below the lower one, which std::clamp
            // does not allow.
            place.moveLeft(
                std::clamp(place.left(), room.left(), std::max(room.left(), room.right() - size.width() + 1)));
            place.moveTop(std::clamp(place.top(), room.top(), std::max(room.top(), room.bottom() - size.height() + 1)));
        }
        move(place.topLeft());
    }

    QPointer<QWidget> m_anchor;
    AddressNotice::Content m_content;
    // Kept apart from m_content, which has no address for an e-mail with a text, so that offerBy()
    // can still match such a notice.
    QString m_address;
};

} // namespace

AddressNotice::Content AddressNotice::content(Kind kind, bool failed, const QString& address, const QString& text)
{
    Content result;
    result.failed = failed;
    if (kind == Kind::email && text.isEmpty()) {
        // An address to write to: it is offered itself.
        result.reason = failed ? t("opener.noMailProgram") : t("opener.ifNoMailProgramWrite");
        result.hint = failed ? t("opener.writeToAddress") : QString();
        result.address = address;
        result.copyLabel = t("common.copy");
        result.copiedValue = address;
        return result;
    }
    // Here the user needs the message rather than the recipient, so no address is set and the
    // notice gets no field.
    if (kind == Kind::email) {
        result.reason = failed ? t("opener.noMailProgram") : t("opener.ifNoMailProgram");
        result.hint = failed ? t("opener.pasteIntoMail") : QString();
        result.copyLabel = t("opener.copyText");
        result.copiedValue = text;
        return result;
    }
    // Web pages end up here; text plays no part for them.
    result.reason = failed ? t("auth.error.noBrowser") : t("opener.ifNoBrowser");
    result.hint = failed ? t("opener.openByHand") : QString();
    result.address = address;
    result.copyLabel = t("common.copy");
    result.copiedValue = address;
    return result;
}

AddressNotice::AddressNotice(const Content& content, int width, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("addressNotice"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, int(DSSpacing::xxs));
    column->setSpacing(int(DSSpacing::xxs));
    auto* reason = new DSText(content.reason, DSFont::labelMedium(),
        content.failed ? DSColorToken(DSColor::Semantic::error) : DSColorToken(DSColor::textPrimary));
    reason->setObjectName(QStringLiteral("addressNotice.reason"));
    reason->setWrapping(width, 2, Qt::AlignLeft | Qt::AlignTop);
    column->addWidget(reason);
    if (!content.hint.isEmpty()) {
        auto* hint = new DSText(content.hint, DSFont::caption(), DSColor::textSecondary);
        hint->setObjectName(QStringLiteral("addressNotice.hint"));
        hint->setWrapping(width, 2, Qt::AlignLeft | Qt::AlignTop);
        column->addWidget(hint);
    }
    if (content.address) {
        auto* field = new QLineEdit(*content.address);
        field->setObjectName(QStringLiteral("addressNotice.address"));
        field->setReadOnly(true);
        field->setFont(DSFont::monoSmall());
        // QLineEdit starts with the cursor at the end of its text; at 0, a long address shows its
        // beginning.
        field->setCursorPosition(0);
        field->setFixedWidth(width);
        column->addWidget(field);
    }
    auto* copy
        = new DSButton(content.copyLabel, QStringLiteral("doc.on.doc"), DSButtonVariant::secondary, DSButtonSize::sm);
    copy->setObjectName(QStringLiteral("addressNotice.copy"));
    auto* copied = new DSText(t("common.copied"), DSFont::caption(), DSColor::Semantic::success);
    copied->setObjectName(QStringLiteral("addressNotice.copied"));
    // The first click shows it, and it then stays for the life of the notice.
    copied->hide();
    // Copied out because content is a reference that may be gone by the time of a click.
    const QString value = content.copiedValue;
    connect(copy, &QAbstractButton::clicked, this, [value, copied] {
        QGuiApplication::clipboard()->setText(value);
        copied->show();
    });
    auto* actions = new QHBoxLayout;
    actions->setContentsMargins(0, int(DSSpacing::xxxs), 0, 0);
    actions->setSpacing(int(DSSpacing::sm));
    actions->addWidget(copy);
    actions->addWidget(copied);
    actions->addStretch();
    column->addLayout(actions);
}

void AddressNotice::offerBy(QWidget* anchor, const Content& content, const QString& address)
{
    if (!anchor)
        return;
    // Clicked again while its opener still runs: the notice the address has
    // is kept when it says the same by the same window, and replaced otherwise.
    const QList<NoticePopup*> living = NoticePopup::living();
    // Goes through a copy, since the body removes entries from the shared list.
    for (NoticePopup* popup : living) {
        if (popup->address() != address)
            continue;
        // A pop-up that is neither visible nor waiting may already be due for deletion, so it is
        // not offered again.
        if (popup->content() == content && popup->hostWindow() == anchor->window()
            && (popup->isVisible() || popup->isWaiting())) {
            popup->offer();
            return;
        }
        // deleteLater() destroys the pop-up only once control is back in the event loop, so it
        // leaves the list now; otherwise another offer before then would still find it. A repeated
        // deleteLater(), from the dismissed signal, has no further effect.
        NoticePopup::living().removeAll(popup);
        popup->dismiss();
        popup->deleteLater();
    }
    (new NoticePopup(anchor, content, address))->offer();
}
