#include "UI/Settings/HotkeyTakenNote.h"

#include "Localization/LocalizationManager.h"
#include "Services/Hotkeys/HotkeyServiceProtocol.h"
#include "UI/DesignSystem/Components/DSButton.h"
#include "UI/DesignSystem/Components/DSText.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"

#include <QHBoxLayout>

HotkeyTakenNote::HotkeyTakenNote(
    HotkeyServiceProtocol* hotkeys, Which which, std::function<void()> chooseAnother, QWidget* parent)
    : QWidget(parent)
    , m_hotkeys(hotkeys)
    , m_which(which)
{
    setObjectName(QStringLiteral("hotkeyTakenNote"));
    auto& loc = LocalizationManager::shared();
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addWidget(new DSSymbol(
        QStringLiteral("exclamationmark.triangle.fill"), 12, DSColor::Semantic::warning, QSize(14, 14), this));
    auto* text = new DSText(loc.t(QStringLiteral("hotkeySettings.takenByAnotherProgram")), DSFont::caption(),
        DSColor::textSecondary, this);
    text->setObjectName(QStringLiteral("hotkeyTakenText"));
    // Where the note has less room than its line (under a hotkey on the
    // first-run page), the sentence wraps.
    text->setWrapping(0, 0, Qt::AlignLeft | Qt::AlignVCenter);
    row->addWidget(text);
    if (chooseAnother) {
        m_choose = new DSButton(loc.t(QStringLiteral("hotkeySettings.chooseAnother")), std::nullopt,
            DSButtonVariant::ghost, DSButtonSize::sm, false, false, this);
        m_choose->setObjectName(QStringLiteral("hotkeyChooseAnother"));
        connect(m_choose, &QAbstractButton::clicked, this, [chooseAnother] { chooseAnother(); });
        row->addWidget(m_choose);
    }
    if (m_hotkeys)
        m_hotkeys->connectHotkeyTakenChanged(this, [this](bool) { refresh(); });
    m_shown = isTaken();
    if (!m_shown)
        hide(); // shown with its parent otherwise
}

bool HotkeyTakenNote::isTaken() const
{
    if (!m_hotkeys)
        return false;
    return m_which == Which::hold ? m_hotkeys->isHoldTaken() : m_hotkeys->isToggleTaken();
}

void HotkeyTakenNote::refresh()
{
    const bool taken = isTaken();
    if (parentWidget() || !taken)
        setVisible(taken);
    if (taken == m_shown)
        return;
    m_shown = taken;
    emit takenChanged(taken);
}
