#pragma once

#include "UI/Panels/AppColorSchemeMode.h"
#include "UI/Theme/AppTheme.h"

#include <QAbstractButton>
#include <QScrollArea>

// The Appearance page of the settings window: three colour-scheme cards
// (system, light, dark) and a grid of the colour themes. A tap stores the
// choice at once; a scheme tap also applies it to the whole application.
class AppearanceView : public QScrollArea {
    Q_OBJECT
public:
    static inline const QString defaultThemeRaw = QStringLiteral("pumpkinAzure");

    explicit AppearanceView(QWidget* parent = nullptr);

    AppTheme selectedTheme() const;
    AppColorSchemeMode colorSchemeMode() const;

    QList<QAbstractButton*> schemeCards() const { return m_schemeCards; }
    QList<QAbstractButton*> themeCards() const { return m_themeCards; }

    void selectColorScheme(AppColorSchemeMode mode);
    void selectTheme(AppTheme theme);

private:
    QList<QAbstractButton*> m_schemeCards;
    QList<QAbstractButton*> m_themeCards;
};
