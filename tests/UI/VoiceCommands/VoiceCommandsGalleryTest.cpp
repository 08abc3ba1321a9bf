// The voice-commands page and its editor sheet in their main states, light
// and dark, rendered for a person to look at: build/tests/gallery/voice-commands-*.png.
#include "VoiceCommandsFixture.h"

#include "Platform/Appearance/Appearance.h"
#include "Platform/Fonts/FontRegistry.h"
#include "UI/DesignSystem/Modifiers/DSAnimatedValue.h"

#include <QDir>

using namespace std::chrono_literals;

// The checks cover only that the folder can be made, that the first load ends and that each
// picture is saved. A change in how the page looks never fails the test; that is left to the
// person viewing the pictures.
class VoiceCommandsGalleryTest : public VoiceCommandsFixture {
protected:
    void SetUp() override
    {
        VoiceCommandsFixture::SetUp();
        FontRegistry::registerInterFonts();
        // This switch is static and outlives the test, so TearDown turns it on again. With
        // animations off, a grab shows the end state and not a frame half-way.
        DSAnimatedValue::setAnimationsEnabled(false);
        // The folder lies beside the test binary, so it does not depend on the directory the test
        // is started from.
        folder = QCoreApplication::applicationDirPath() + QStringLiteral("/gallery");
        ASSERT_TRUE(QDir().mkpath(folder));
    }
    void TearDown() override
    {
        // The loop ends in the dark appearance, which is shared; nullopt withdraws it before the
        // next test.
        Appearance::shared().setApplicationAppearance(std::nullopt);
        DSAnimatedValue::setAnimationsEnabled(true);
        VoiceCommandsFixture::TearDown();
    }

    // Pending events run first so the grab shows the settled widget. For example, "loaded" with
    // dark set gives voice-commands-loaded-dark.png, and a later run overwrites it.
    void render(QWidget& widget, const QString& name, bool dark)
    {
        spin();
        const QString path = folder + QStringLiteral("/voice-commands-") + name + (dark ? "-dark.png" : "-light.png");
        EXPECT_TRUE(widget.grab().save(path)) << path.toStdString();
    }
    // Opens the page tall enough to show every section.
    VoiceCommandsView& open()
    {
        VoiceCommandsView& shownPage = openPage();
        page->resize(780, 1700);
        return shownPage;
    }

    // The flag decides only whether the free prompt is active; its empty prompt is what makes it
    // the free prompt. The email card is active and the list card is not, so one picture shows
    // both looks.
    QList<QJsonObject> samplePresets(bool freePromptActive)
    {
        QJsonObject free = preset(QStringLiteral("f1"), QStringLiteral("free prompt"), freePromptActive, QString());
        QJsonObject formal = preset(QStringLiteral("p1"), QStringLiteral("make it formal"));
        formal.insert(QStringLiteral("name"), QStringLiteral("Formal tone"));
        QJsonObject mail = preset(QStringLiteral("p2"), QStringLiteral("as an email"), true, QStringLiteral("Email"));
        mail.insert(QStringLiteral("name"), QStringLiteral("Email draft"));
        QJsonObject list = preset(QStringLiteral("p3"), QStringLiteral("bullet points"), false, QStringLiteral("List"));
        list.insert(QStringLiteral("name"), QStringLiteral("Bullet list"));
        return {free, formal, mail, list};
    }

    QString folder;
};

TEST_F(VoiceCommandsGalleryTest, PageStatesAndEditorSheet)
{
    // The appearance is set before the page is built, so each pass draws a fresh page in it.
    for (bool dark : {false, true}) {
        Appearance::shared().setApplicationAppearance(dark ? AppearanceName::darkAqua : AppearanceName::aqua);

        // Loading: the answer is held back until the picture is taken.
        service.route(
            "GET", FakeCommandsPeer::presetsPath, FakeAnswer::json(200, QJsonDocument(QJsonArray {})).after(300ms));
        // Built by hand instead of through open(), because this picture has to be taken while
        // loading() still holds.
        page = std::make_unique<VoiceCommandsView>();
        page->resize(780, 900);
        page->show();
        render(*page, QStringLiteral("loading"), dark);
        ASSERT_TRUE(waitFor([this] { return !page->loading(); }));
        page->resize(780, 1500);
        render(*page, QStringLiteral("empty"), dark);
        page.reset();

        // The lambda is called on the spot to turn the sample list into the JSON array the route
        // answers with.
        service.route("GET", FakeCommandsPeer::presetsPath, FakeAnswer::json(200, QJsonDocument([&] {
            QJsonArray list;
            for (const QJsonObject& held : samplePresets(true))
                list.append(held);
            return list;
        }())));
        open();
        render(*page, QStringLiteral("loaded"), dark);

        find<QPlainTextEdit>("testText")->setPlainText(QStringLiteral("hey team the launch moves to friday"));
        find<QPlainTextEdit>("testPrompt")->setPlainText(QStringLiteral("Make it formal"));
        service.route("POST", FakeCommandsPeer::testPath,
            FakeAnswer::json(200,
                QJsonObject {{QStringLiteral("processed_text"),
                                 QStringLiteral("Dear team, please note that the launch has moved to Friday.")},
                    {QStringLiteral("model_used"), QStringLiteral("fast-model")}, {QStringLiteral("input_tokens"), 100},
                    {QStringLiteral("output_tokens"), 212}}));
        // waitFor runs the event loop until the task ends, so the result is on the page before the
        // grab.
        QCoro::waitFor(page->runTest());
        render(*page, QStringLiteral("test-result"), dark);
        service.route("POST", FakeCommandsPeer::testPath,
            FakeAnswer::json(500, QJsonObject {{QStringLiteral("detail"), QStringLiteral("Model unavailable")}}));
        QCoro::waitFor(page->runTest());
        render(*page, QStringLiteral("test-error"), dark);

        page->setEditorMode(PresetEditorMode::create());
        render(*page->editorSheet(), QStringLiteral("sheet-create"), dark);
        // Index 0 is the free prompt, so index 1 is "Formal tone". The new mode also replaces the
        // create sheet.
        page->setEditorMode(PresetEditorMode::edit(page->presets().at(1)));
        page->editorSheet()->promptEditor()->setPlainText(
            QStringLiteral("Rewrite the text in a formal, polite tone. Keep the meaning and the facts unchanged."));
        render(*page->editorSheet(), QStringLiteral("sheet-edit"), dark);
        page->setEditorMode(std::nullopt);
        page.reset();

        service.route("GET", FakeCommandsPeer::presetsPath, FakeAnswer::json(200, QJsonDocument([&] {
            QJsonArray list;
            for (const QJsonObject& held : samplePresets(false))
                list.append(held);
            return list;
        }())));
        open();
        render(*page, QStringLiteral("free-prompt-off"), dark);
        page.reset();

        service.route("GET", FakeCommandsPeer::presetsPath,
            FakeAnswer::json(503, QJsonObject {{QStringLiteral("detail"), QStringLiteral("Service unavailable")}}));
        open();
        render(*page, QStringLiteral("error"), dark);
        page.reset();
        spin();
    }
}
