// Ctrl+Q quits from every kind of window the application shows, through one
// handler on the application; a hotkey recorder that is recording keeps the
// combination as the hotkey it records.
#include "App/ApplicationQuitShortcut.h"
#include "UI/Settings/HotkeyRecorderView.h"

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

class ApplicationQuitShortcutTest : public ::testing::Test {
protected:
    void SetUp() override { shortcut.install(*QCoreApplication::instance()); }

    int quits = 0;
    ApplicationQuitShortcut shortcut {[this] { ++quits; }};
};

TEST_F(ApplicationQuitShortcutTest, CtrlQQuitsFromEveryKindOfWindow)
{
    // A window with a text field that has the keyboard (the sign-in window,
    // the main window's search), and a sheet over it.
    QWidget window;
    auto* field = new QLineEdit(&window);
    (new QVBoxLayout(&window))->addWidget(field);
    window.show();
    QDialog sheet(&window);
    sheet.setWindowModality(Qt::WindowModal);
    auto* sheetField = new QLineEdit(&sheet);
    sheet.show();
    // A pop-up (the account menu) and a window with nothing focused in it.
    QWidget popup(nullptr, Qt::Popup);
    popup.resize(100, 40);
    QWidget bare;

    const struct {
        const char* name;
        QWidget* target;
    } cases[] = {
        {"text field", field},
        {"sheet", sheetField},
        {"pop-up", &popup},
        {"window without focus", &bare},
    };
    for (const auto& c : cases) {
        const int before = quits;
        QTest::keyClick(c.target, Qt::Key_Q, Qt::ControlModifier);
        EXPECT_EQ(quits, before + 1) << c.name;
    }
    // Q alone, Ctrl+Shift+Q and Ctrl+W are other keys.
    QTest::keyClick(field, Qt::Key_Q);
    QTest::keyClick(field, Qt::Key_Q, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::keyClick(field, Qt::Key_W, Qt::ControlModifier);
    EXPECT_EQ(quits, 4);
    EXPECT_EQ(field->text(), QStringLiteral("q"));
    sheet.close();
}

TEST_F(ApplicationQuitShortcutTest, CtrlQQuitsFromAnApplicationModalDialogRunningItsOwnLoop)
{
    QDialog alert;
    alert.setWindowModality(Qt::ApplicationModal);
    QPointer<QDialog> open(&alert);
    QTimer::singleShot(0, &alert, [&] {
        QTest::keyClick(&alert, Qt::Key_Q, Qt::ControlModifier);
        alert.reject();
    });
    alert.exec();
    EXPECT_EQ(quits, 1);
}

TEST_F(ApplicationQuitShortcutTest, ARecordingHotkeyRecorderKeepsCtrlQ)
{
    HotkeyRecorderView recorder;
    recorder.show();
    QTest::keyClick(&recorder, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 1) << "not recording: the key quits";
    recorder.setRecording(true);
    ASSERT_TRUE(recorder.isRecording());
    QTest::keyClick(&recorder, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 1) << "recording: the key is the recorder's";
    recorder.setRecording(false);
}

} // namespace
