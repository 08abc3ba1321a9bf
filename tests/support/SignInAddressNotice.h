#pragma once

// The notice shown when no web browser could be opened for signing in.

#include "UI/DesignSystem/Components/DSText.h"

#include <QLineEdit>
#include <QUrl>
#include <QWidget>

#include <gtest/gtest.h>

// The notice says why and offers the sign-in page's address, read-only, to copy.
inline void expectSignInAddressNotice(const QWidget* notice, const QUrl& page)
{
    ASSERT_NE(notice, nullptr);
    auto* reason = notice->findChild<DSText*>(QStringLiteral("account.noBrowserText"));
    ASSERT_NE(reason, nullptr);
    EXPECT_EQ(reason->text(), QStringLiteral("No web browser could be opened."));
    auto* field = notice->findChild<QLineEdit*>(QStringLiteral("account.signInAddress"));
    ASSERT_NE(field, nullptr);
    EXPECT_TRUE(field->isReadOnly());
    EXPECT_EQ(QUrl(field->text()), page);
}
