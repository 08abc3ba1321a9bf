#pragma once

// The main window over a real store in a temporary folder, with a tag manager
// over that store, a fake sync engine, a silent player and a test clock.

#include "support/HistoryFixture.h"

#include "App/ModelTagStore.h"
#include "Platform/Appearance/Appearance.h"
#include "Platform/Fonts/FontRegistry.h"
#include "Services/Tags/TagManager.h"
#include "UI/DesignSystem/Modifiers/DSAnimatedValue.h"
#include "UI/MainWindow/HistoryView.h"
#include "UI/MainWindow/MainWindowView.h"

#include <QApplication>
#include <QCalendarWidget>
#include <QCoreApplication>
#include <QDateEdit>
#include <QDir>
#include <QElapsedTimer>
#include <QTest>
#include <QThread>

class MainWindowFixture : public HistoryFixture {
protected:
    void SetUp() override
    {
        HistoryFixture::SetUp();
        FontRegistry::registerInterFonts();
        DSAnimatedValue::setAnimationsEnabled(false);
        tags.configure(std::make_shared<ModelTagStore>(context()));
    }
    void TearDown() override
    {
        window.reset();
        Appearance::shared().setApplicationAppearance(std::nullopt);
        DSAnimatedValue::setAnimationsEnabled(true);
        HistoryFixture::TearDown();
    }

    MainWindowView& open(MainWindowView::Factories factories = {}, NavigationSection section = {})
    {
        window = std::make_unique<MainWindowView>(*store, tags, std::move(factories), section);
        window->resize(1200, 800);
        window->show();
        QApplication::setActiveWindow(window.get());
        settle();
        return *window;
    }
    // Lets queued work (store announcements, card rebuilds, deferred deletes) run,
    // and the history searches read off the GUI thread land (at most 2 s).
    static void settle()
    {
        QElapsedTimer waited;
        waited.start();
        do {
            for (int i = 0; i < 4; ++i) {
                QCoreApplication::processEvents();
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            }
        } while (searchPending() && waited.elapsed() < 2000 && (QThread::msleep(1), true));
    }
    static bool searchPending()
    {
        for (QWidget* widget : QApplication::allWidgets()) {
            if (auto* history = qobject_cast<HistoryView*>(widget); history && history->isSearchPending())
                return true;
        }
        return false;
    }
    static void click(QWidget* widget, QPoint at = {})
    {
        ASSERT_TRUE(widget);
        const QPoint point = at.isNull() ? widget->rect().center() : at;
        QTest::mouseClick(widget, Qt::LeftButton, {}, point);
        settle();
    }
    template <class T = QWidget> T* find(const QString& name) const { return window->findChild<T*>(name); }
    // Opens the calendar of a date field as a click on its arrow does; the
    // pop-up window, or null.
    static QWidget* openDatePicker(QDateEdit* field)
    {
        if (!field || !field->calendarPopup())
            return nullptr;
        QTest::mouseClick(field, Qt::LeftButton, {}, QPoint(field->width() - 6, field->height() / 2));
        settle();
        QCalendarWidget* calendar = field->calendarWidget();
        return calendar && calendar->window()->isVisible() ? calendar->window() : nullptr;
    }
    static QString galleryFolder()
    {
        const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/gallery");
        QDir().mkpath(folder);
        return folder;
    }

    TagManager tags;
    std::unique_ptr<MainWindowView> window;
};
