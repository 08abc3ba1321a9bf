/*
 * Builds the privacy sheets and turns keys, buttons and window closes into the two actions of
 * Content. accept() and reject() only run those actions; the presenter ends the sheet with
 * dismiss(), at once or later. Three flags let closeEvent() and dismiss() tell a close the user
 * asked for from one the presenter ordered, including a dismiss() made inside an action that a
 * close set off.
 */
#include "UI/Panels/ConsentSheets.h"

#include "Core/ProductSite.h"
#include "Localization/LocalizationManager.h"
#include "Platform/Symbols/Symbols.h"
#include "UI/DesignSystem/Components/DSButton.h"
#include "UI/DesignSystem/Components/DSFeedback.h"
#include "UI/DesignSystem/Components/DSText.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Modifiers/DSWindowFit.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"
#include "UI/Panels/DesktopOpening.h"
#include "UI/Panels/PanelWidgets.h"

#include <QCloseEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QScopedValueRollback>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cmath>

namespace {

// The links' blue: the desktop's blue, darker in the light appearance and
// lighter in the dark one, so that the labels read 5:1 on the window
// background (the plain blue reads about 3:1 on either).
AdaptiveColor linkBlue()
{
    return {QColor(0, 96, 204), QColor(90, 165, 255)};
}

QString t(const QString& key)
{
    return LocalizationManager::shared().t(key);
}

// The label's width gets 20 more in front of the text, 14 for the symbol and 6 for the gap. The
// address is copied into the click handler, so the link passed in need not outlive this call.
QAbstractButton* linkButton(const ConsentSheet::Link& link)
{
    const QFont font = DSFont::system(13);
    const QFontMetricsF metrics(font);
    auto* button = new PanelButton(
        QSize(int(std::ceil(metrics.horizontalAdvance(link.label))) + 20, int(std::ceil(metrics.height())) + 2),
        [font](QPainter& painter, const QRectF& rect, const PanelButton& self) {
            const QColor blue = linkBlue().resolved();
            Symbols::paint(painter, QRectF(rect.left(), rect.center().y() - 7, 14, 14),
                QStringLiteral("arrow.up.right.square"), 12, blue);
            painter.setFont(font);
            painter.setPen(blue);
            painter.drawText(rect.adjusted(20, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, self.text());
        });
    button->setText(link.label);
    const QUrl address = link.address;
    // The button is context and anchor at once: the connection ends with it, and a notice about a
    // failed opening appears by it.
    QObject::connect(
        button, &QAbstractButton::clicked, button, [button, address] { DesktopOpening::openPage(address, button); });
    return button;
}

} // namespace

// The parameter is moved from in the initialiser list, so the body must read m_content, never
// content. Only the scroll area stretches, which keeps the title and the buttons in view at any
// height between the two limits.
ConsentSheet::ConsentSheet(Content content, QWidget* parent)
    : QDialog(parent)
    , m_content(std::move(content))
{
    setWindowModality(Qt::WindowModal);
    setWindowTitle(m_content.title);
    setFixedWidth(m_content.width);
    setMinimumHeight(m_content.minHeight);
    setMaximumHeight(m_content.maxHeight);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* title = new DSText(m_content.title, DSFont::system(13, DSFont::Weight::semibold), DSColor::textPrimary);
    column->addSpacing(20);
    column->addWidget(title, 0, Qt::AlignHCenter);
    column->addSpacing(12);
    column->addWidget(new DSDivider);

    m_scroll = new QScrollArea;
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    DSPaint::slimScrollIndicator(m_scroll->verticalScrollBar());
    m_scroll->viewport()->setAutoFillBackground(false);
    auto* body = new QWidget;
    body->setAutoFillBackground(false);
    auto* bodyColumn = new QVBoxLayout(body);
    bodyColumn->setContentsMargins(20, 20, 20, 20);
    bodyColumn->setSpacing(16);
    auto* text = new DSText(m_content.text, DSFont::bodyMedium(), DSColor::textPrimary);
    // The wrap width is the sheet less the body's side margins of 20 each: 460 gives 420, 380
    // gives 340.
    text->setWrapping(m_content.width - 40, 3, Qt::AlignLeft | Qt::AlignTop);
    bodyColumn->addWidget(text);
    if (!m_content.links.isEmpty()) {
        bodyColumn->addWidget(new DSDivider);
        auto* links = new QVBoxLayout;
        links->setSpacing(8);
        for (const Link& link : m_content.links) {
            QAbstractButton* button = linkButton(link);
            links->addWidget(button, 0, Qt::AlignLeft);
            m_links.append(button);
        }
        bodyColumn->addLayout(links);
    }
    bodyColumn->addStretch(1);
    m_scroll->setWidget(body);
    // QScrollArea::setWidget() turns the body's autoFillBackground on, so it is switched off again
    // here; otherwise the body would cover the canvas that paintEvent() fills.
    body->setAutoFillBackground(false);
    column->addWidget(m_scroll, 1);
    column->addWidget(new DSDivider);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(20, 14, 20, 14);
    buttons->setSpacing(12);
    // Without a cancel title there is no button, m_cancel stays null and reject() does nothing.
    if (m_content.cancelTitle) {
        auto* cancel = new DSButton(*m_content.cancelTitle, std::nullopt, DSButtonVariant::secondary, DSButtonSize::md);
        connect(cancel, &QAbstractButton::clicked, this, &ConsentSheet::reject);
        buttons->addWidget(cancel);
        m_cancel = cancel;
    }
    buttons->addStretch(1);
    auto* confirm = new DSButton(m_content.confirmTitle, std::nullopt, DSButtonVariant::primary, DSButtonSize::md);
    connect(confirm, &QAbstractButton::clicked, this, &ConsentSheet::accept);
    buttons->addWidget(confirm);
    m_confirm = confirm;
    column->addLayout(buttons);
    // The keys start on the confirming button, as on the default button of a
    // dialog, rather than on the text.
    confirm->setFocus();
    dsFitWindow(this, m_content.width);
    DSPaint::repaintOnStyleChanges(this);
}

// Outside a close event, m_dismissing makes closeEvent() let the window go without running an
// action again. Inside one, close() is already under way, so only a note is left for closeEvent()
// to read once the action returns.
void ConsentSheet::dismiss()
{
    // Dismissed by the action a close asked for: that close goes on.
    if (m_inCloseEvent) {
        m_dismissedInClose = true;
        return;
    }
    const QScopedValueRollback<bool> dismissing(m_dismissing, true);
    close();
}

// Replaces QDialog::accept() without calling it, so the dialog is not hidden and no result is set.
void ConsentSheet::accept()
{
    if (m_content.onConfirm)
        m_content.onConfirm();
}

void ConsentSheet::reject()
{
    // Both are needed: a sheet without a cancel title ignores Escape even if onCancel was given.
    if (m_content.cancelTitle && m_content.onCancel)
        m_content.onCancel();
}

void ConsentSheet::keyPressEvent(QKeyEvent* event)
{
    // Enter on the numeric keypad arrives with KeypadModifier, so both forms count as plain. With
    // Shift, Ctrl or Alt the key goes to QDialog.
    if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            accept();
            return;
        }
        if (event->key() == Qt::Key_Escape) {
            // The information sheet binds no Escape.
            reject();
            return;
        }
    }
    QDialog::keyPressEvent(event);
}

void ConsentSheet::closeEvent(QCloseEvent* event)
{
    // Closing the window is the sheet's way out: cancel (or OK on the
    // information sheet); it closes when the presenter dismisses it then.
    if (m_dismissing || !isVisible() || (!m_content.onCancel && !m_content.onConfirm)) {
        event->accept();
        return;
    }
    // Cleared first, so that a note from an earlier close cannot let this one through.
    m_dismissedInClose = false;
    {
        const QScopedValueRollback<bool> inClose(m_inCloseEvent, true);
        if (m_content.cancelTitle)
            reject();
        else
            accept();
    }
    // If the action called dismiss() before returning, this close goes through. If the presenter
    // needs longer, the event is ignored and the sheet stays, until a later dismiss() starts a
    // close of its own.
    event->setAccepted(m_dismissedInClose);
}

void ConsentSheet::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), DSColor::canvas().resolved());
}

namespace ConsentSheets {

ConsentSheet* sync(std::function<void()> onAgree, std::function<void()> onCancel, QWidget* parent)
{
    // The braces fill Content by position, so this depends on the order of its fields. The last
    // three numbers are the width and the least and greatest height.
    return new ConsentSheet({t(QStringLiteral("sync.consentTitle")), t(QStringLiteral("sync.consentFullText")),
                                {{QStringLiteral("Murmelo Privacy Policy"),
                                    ProductSite::page(QStringLiteral("/privacy#cross-device-sync"))}},
                                t(QStringLiteral("sync.consentConfirm")), std::move(onAgree),
                                t(QStringLiteral("common.cancel")), std::move(onCancel), 460, 400, 600},
        parent);
}

ConsentSheet* enhanced(bool isEnable, std::function<void()> onConfirm, std::function<void()> onCancel, QWidget* parent)
{
    // Stays empty when turning the feature off, which also leaves out the divider above the links.
    QList<ConsentSheet::Link> links;
    if (isEnable)
        links = {{QStringLiteral("ElevenLabs Privacy Policy"), speechProviderPrivacy},
            {QStringLiteral("Murmelo Privacy Policy"), ProductSite::privacy()}};
    return new ConsentSheet(
        {t(isEnable ? QStringLiteral("settings.enableEnhancedRecognition")
                    : QStringLiteral("settings.disableEnhancedRecognition")),
            t(isEnable ? QStringLiteral("settings.enableEnhancedDesc")
                       : QStringLiteral("settings.disableEnhancedDesc")),
            links, t(isEnable ? QStringLiteral("enhanced.agreeAndEnable") : QStringLiteral("common.disable")),
            std::move(onConfirm), t(QStringLiteral("common.cancel")), std::move(onCancel), 460, 400, 600},
        parent);
}

ConsentSheet* enhancedInfo(std::function<void()> onDismiss, QWidget* parent)
{
    // With no cancel title, closing the window runs onDismiss through accept(), as OK and Return
    // do.
    return new ConsentSheet({t(QStringLiteral("settings.aboutEnhancedRecognition")),
                                t(QStringLiteral("settings.aboutEnhancedRecognitionDesc")), {}, QStringLiteral("OK"),
                                std::move(onDismiss), std::nullopt, {}, 380, 250, 400},
        parent);
}

} // namespace ConsentSheets
