/*
 * Builds the whole privacy page once, in the constructor, as a single scrolled column of blocks:
 * feature cards, the opt-out switch, the data locations and the links. The opt-out lives in
 * UserDefaults, not in the page: the switch reads and writes it through modelTrainingOptOut and
 * setModelTrainingOptOut, and the setter also shows or hides the confirmation line. The link
 * buttons open nothing themselves but hand their address to the openUrl callback. The button order
 * depends on the order in which linkAddresses returns its list.
 */
#include "UI/Settings/PrivacyInfoView.h"

#include "Core/ProductSite.h"
#include "Core/UserDefaults.h"
#include "Localization/LocalizationManager.h"
#include "UI/DesignSystem/Components/DSButton.h"
#include "UI/DesignSystem/Components/DSFeedback.h"
#include "UI/DesignSystem/Components/DSListRow.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

// For ASCII keys only: fromLatin1 turns each byte into one character, so a UTF-8 literal with
// other letters would look up a different key.
QString t(const char* key)
{
    return LocalizationManager::shared().t(QString::fromLatin1(key));
}

// The window background behind the page's content.
class CanvasWidget : public QWidget {
protected:
    // QScrollArea::setWidget switches on autoFillBackground for the widget it is given, so the
    // content paints the canvas colour itself over that palette fill.
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), DSColor::canvas().resolved()); }
};

// Shared by the feature cards, the switch card and the locations card, so a change here keeps them
// alike.
DSSurface::Look cardLook()
{
    return DSSurface::Look {DSColor::surface, DSRadius::xl, DSColor::surfaceSubtle, 0.5, DSShadow::md()};
}

// Takes the font by value, so the weight is set on a copy and the caller's font stays as it was.
QFont semibold(QFont font)
{
    font.setWeight(QFont::DemiBold);
    return font;
}

} // namespace

PrivacyFeatureCard::PrivacyFeatureCard(
    const QString& icon, DSColorToken iconColor, const QString& title, const QString& description, QWidget* parent)
    : DSSurface(cardLook(), QMargins(16, 16, 16, 16), QBoxLayout::LeftToRight, parent)
{
    contentLayout()->setSpacing(8);
    auto* symbol = new DSSymbol(icon, 14, std::move(iconColor), QSize(24, 20));
    // Aligned to the top so that the symbol stays beside the title when the description wraps and
    // the card grows taller.
    contentLayout()->addWidget(symbol, 0, Qt::AlignTop);
    auto* texts = new QWidget;
    auto* column = new QVBoxLayout(texts);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(3);
    column->addWidget(new DSText(title, semibold(DSFont::body()), DSColor::textPrimary));
    auto* desc = new DSText(description, DSFont::caption(), DSColor::textSecondary);
    desc->setWrapping(460, 4, Qt::AlignLeft);
    column->addWidget(desc);
    // The stretch factor gives the texts all the width the symbol leaves.
    contentLayout()->addWidget(texts, 1);
}

DataLocationRow::DataLocationRow(const QString& location, const QString& data, const QString& icon, QWidget* parent)
    : QWidget(parent)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 12, 12, 12);
    row->addWidget(new DSSymbol(icon, 15, DSColor::textSecondary, QSize(24, 20)));
    row->addWidget(new DSText(location, DSFont::body(), DSColor::textPrimary));
    // Takes the spare width, which keeps the location at the left edge and the data at the right.
    row->addStretch(1);
    auto* value = new DSText(data, DSFont::caption(), DSColor::textSecondary);
    value->setWrapping(240, 2, Qt::AlignRight);
    row->addWidget(value);
}

// Widgets are made without a parent and get one from the layout they are added to, which also
// settles who deletes them. Both member pointers stay null until their widgets are made further
// down.
PrivacyInfoView::PrivacyInfoView(
    const SettingsPageContext& context, std::function<void(const QUrl&, QWidget*)> openUrl, QWidget* parent)
    : QWidget(parent)
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    // The content takes the viewport's width, so with the horizontal bar off the texts are laid
    // out for the room there is.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Tab goes to the controls in it; the area follows the focused one.
    scroll->setFocusPolicy(Qt::NoFocus);
    DSPaint::slimScrollIndicator(scroll->verticalScrollBar());
    scroll->viewport()->setAutoFillBackground(false);
    outer->addWidget(scroll);
    auto* content = new CanvasWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(32, 32, 32, 32);
    column->setSpacing(32);

    column->addWidget(new SettingsSubpageHeader(t("privacy.title"), t("privacy.subtitle"),
        QStringLiteral("lock.shield.fill"), DSColor::Semantic::success, context));

    auto* cards = new QWidget;
    auto* cardColumn = new QVBoxLayout(cards);
    cardColumn->setContentsMargins(0, 0, 0, 0);
    cardColumn->setSpacing(8);
    cardColumn->addWidget(new PrivacyFeatureCard(QStringLiteral("macbook"), DSColor::foreground,
        t("privacy.localProcessing"), t("privacy.localProcessingDesc")));
    cardColumn->addWidget(new PrivacyFeatureCard(QStringLiteral("arrow.triangle.2.circlepath"), DSColor::foreground,
        t("privacy.encryption"), t("privacy.encryptionDesc")));
    cardColumn->addWidget(new PrivacyFeatureCard(
        QStringLiteral("chart.bar.fill"), DSColor::foreground, t("privacy.noTracking"), t("privacy.noTrackingDesc")));
    cardColumn->addWidget(new PrivacyFeatureCard(QStringLiteral("waveform"), DSColor::Accent::base,
        t("privacy.audioProcessing"), t("privacy.audioProcessingDesc")));
    column->addWidget(cards);
    column->addWidget(new DSDivider);

    // Used by position: 0 goes beside the training heading, 1 to 3 into the row at the bottom. A
    // change of order or number in linkAddresses has to be made here too.
    const QList<QUrl> links = linkAddresses();
    // Each click handler keeps its own copy of openUrl and the address, because it runs after the
    // constructor's arguments are gone. The button is also the connection's context, so the
    // handler goes away with it. Without a callback a click does nothing.
    auto linkButton = [openUrl](const QString& text, const QString& icon, const QUrl& url, DSButtonSize size) {
        auto* button = new DSButton(text, icon, DSButtonVariant::ghost, size);
        button->setToolTip(url.toString());
        QObject::connect(button, &QAbstractButton::clicked, button, [openUrl, url, button] {
            if (openUrl)
                openUrl(url, button);
        });
        return button;
    };

    auto* training = new QWidget;
    auto* trainingColumn = new QVBoxLayout(training);
    trainingColumn->setContentsMargins(0, 0, 0, 0);
    trainingColumn->setSpacing(12);
    // This layout belongs to no widget yet, so what is added to it has no parent until addLayout
    // below passes the layout and its widgets on to the training block.
    auto* heading = new QHBoxLayout;
    heading->addWidget(new DSText(t("privacy.dataLocation"), DSFont::sectionTitle(), DSColor::textPrimary));
    heading->addStretch(1);
    heading->addWidget(
        linkButton(t("common.learnMore"), QStringLiteral("arrow.up.right.square"), links[0], DSButtonSize::sm));
    trainingColumn->addLayout(heading);
    auto* switchCard = new DSSurface(cardLook(), QMargins(16, 16, 16, 16), QBoxLayout::LeftToRight);
    auto* labels = new QWidget;
    auto* labelColumn = new QVBoxLayout(labels);
    labelColumn->setContentsMargins(0, 0, 0, 0);
    labelColumn->setSpacing(4);
    labelColumn->addWidget(new DSText(t("privacy.optOutTraining"), DSFont::body(), DSColor::textPrimary));
    auto* optOutDesc = new DSText(t("privacy.optOutDesc"), DSFont::caption(), DSColor::textSecondary);
    optOutDesc->setWrapping(420, 2, Qt::AlignLeft);
    labelColumn->addWidget(optOutDesc);
    switchCard->contentLayout()->addWidget(labels, 1);
    // Through the binding the switch uses the same getter and setter as other code, so a change
    // made with it is stored and moves the confirmation line as well.
    m_switch = new DSSwitch(
        DSBinding {[this] { return modelTrainingOptOut(); }, [this](bool v) { setModelTrainingOptOut(v); }});
    switchCard->contentLayout()->addWidget(m_switch, 0, Qt::AlignVCenter);
    trainingColumn->addWidget(switchCard);
    m_confirmation = new QWidget;
    auto* confirmationRow = new QHBoxLayout(m_confirmation);
    confirmationRow->setContentsMargins(0, 0, 0, 0);
    confirmationRow->setSpacing(6);
    confirmationRow->addWidget(
        new DSSymbol(QStringLiteral("checkmark.shield"), 11, DSColor::Semantic::success, QSize(14, 14)));
    confirmationRow->addWidget(new DSText(t("privacy.optOutEnabled"), DSFont::caption(), DSColor::textTertiary));
    confirmationRow->addStretch(1);
    // In its place first: shown without a parent it would open as a window of
    // its own and take activation from the settings window.
    trainingColumn->addWidget(m_confirmation);
    // Only the starting state. Later changes come through setModelTrainingOptOut; a value written
    // to UserDefaults by another route does not move this line, as the page does not listen for
    // it.
    m_confirmation->setVisible(modelTrainingOptOut());
    column->addWidget(training);
    column->addWidget(new DSDivider);

    auto* locations = new QWidget;
    auto* locationColumn = new QVBoxLayout(locations);
    locationColumn->setContentsMargins(0, 0, 0, 0);
    locationColumn->setSpacing(8);
    locationColumn->addWidget(new DSText(t("privacy.storedLocally"), DSFont::sectionTitle(), DSColor::textPrimary));
    auto* locationCard = new DSSurface(cardLook(), QMargins(0, 0, 0, 0), QBoxLayout::TopToBottom);
    locationCard->contentLayout()->setSpacing(0);
    // Each entry is where, what and symbol, in the order of DataLocationRow's arguments.
    const std::tuple<QString, QString, QString> rows[] = {
        {t("privacy.yourMac"), t("privacy.transcriptionHistory"), QStringLiteral("laptopcomputer")},
        {t("privacy.encryptedSync"), t("privacy.e2eSync"), QStringLiteral("lock.shield")},
        {t("privacy.serverLabel"), t("privacy.metricsOnly"), QStringLiteral("server.rack")},
        {t("privacy.speechRecognition"), t("privacy.audioProcessedNotStored"), QStringLiteral("waveform")},
    };
    // Dividers go between rows, not above the first: four rows get three.
    bool first = true;
    for (const auto& [location, data, icon] : rows) {
        if (!first)
            locationCard->contentLayout()->addWidget(new DSDivider);
        first = false;
        locationCard->contentLayout()->addWidget(new DataLocationRow(location, data, icon));
    }
    locationColumn->addWidget(locationCard);
    column->addWidget(locations);

    auto* linksBlock = new QWidget;
    auto* linksColumn = new QVBoxLayout(linksBlock);
    linksColumn->setContentsMargins(0, 0, 0, 0);
    linksColumn->setSpacing(8);
    linksColumn->addWidget(new DSText(t("common.learnMore"), DSFont::sectionTitle(), DSColor::textPrimary));
    auto* linkRow = new QHBoxLayout;
    linkRow->setSpacing(20);
    linkRow->addWidget(linkButton(t("privacy.title"), QStringLiteral("doc.text"), links[1], DSButtonSize::md));
    linkRow->addWidget(
        linkButton(t("privacy.termsOfService"), QStringLiteral("doc.plaintext"), links[2], DSButtonSize::md));
    linkRow->addWidget(linkButton(t("privacy.website"), QStringLiteral("globe"), links[3], DSButtonSize::md));
    linkRow->addStretch(1);
    linksColumn->addLayout(linkRow);
    column->addWidget(linksBlock);
    // Takes the height left over in a tall window, so the blocks stay together at the top instead
    // of spreading out.
    column->addStretch(1);
    // Handed over once its layout and children are complete; from here the scroll area owns the
    // content.
    scroll->setWidget(content);
}

// The order is part of the contract, since the constructor picks the entries by index: speech
// recognition, privacy, terms, then the site itself.
QList<QUrl> PrivacyInfoView::linkAddresses()
{
    return {ProductSite::page(QStringLiteral("/docs/privacy-speech-recognition")),
        ProductSite::page(QStringLiteral("/privacy")), ProductSite::page(QStringLiteral("/terms")),
        ProductSite::page()};
}

// boolIfPresent tells a missing key from a stored false: with nothing stored the result is true,
// while a stored false stays false. Reading does not write the default back.
bool PrivacyInfoView::modelTrainingOptOut() const
{
    return UserDefaults::standard().boolIfPresent(optOutKey).value_or(true);
}

// Stores first, because the switch reads the value back through the getter. The pointers are
// checked since they are null while the page is still being built.
void PrivacyInfoView::setModelTrainingOptOut(bool value)
{
    UserDefaults::standard().setValue(optOutKey, value);
    if (m_confirmation)
        m_confirmation->setVisible(value);
    // A repaint is requested so that a value set from code, not with the switch, shows there too.
    if (m_switch)
        m_switch->update();
}

// The scroll area's viewport does not fill itself, so the page puts the canvas colour behind it,
// the same one the content uses.
void PrivacyInfoView::paintEvent(QPaintEvent*)
{
    QPainter(this).fillRect(rect(), DSColor::canvas().resolved());
}
