#pragma once

// The real murmelo program under the test display with a window manager,
// PulseAudio's pipe source as its microphone and the test peer (run in this
// process) as the service. The test owns a window with a text field that has
// the focus, holds the hotkey with XTest, feeds speech-like audio into the
// microphone and reads the program's store file and pending-audio folder
// afterwards. Only the program and the servers are waited for, in real time.
// The program runs on a session bus of the test's own; the test ends it, and
// everything started on it, with the program.

#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/FetchDescriptor.h"
#include "Data/Persistence/ModelContainer.h"
#include "Data/Persistence/ModelContext.h"
#include "Data/Repository/DataContainer.h"
#include "Services/PendingQueue/PendingAudioMetadata.h"
#include "support/AudioTestSupport.h"
#include "support/FakeAuthPeer.h"
#include "support/FakeCommandsPeer.h"
#include "support/FakeFeedbackPeer.h"
#include "support/FakeMetricsPeer.h"
#include "support/FakePendingPeer.h"
#include "support/FakeService.h"
#include "support/FakeTelemetryPeer.h"
#include "support/FakeTranscriptionPeer.h"
#include "support/TestSessionBus.h"
#include "support/TestWindowManager.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status
#undef None
#undef Bool

class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fifoPath = qEnvironmentVariable("MURMELO_TEST_MIC_FIFO");
        if (fifoPath.isEmpty() || TestWindowManager::program().isEmpty())
            GTEST_SKIP() << "needs the test servers and openbox";
        program = QCoreApplication::applicationDirPath() + QStringLiteral("/../src/murmelo");
        ASSERT_TRUE(QFile::exists(program)) << program.toStdString();
        display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);

        ASSERT_TRUE(wm.start(display)) << wm.errorString().toStdString();
        ASSERT_TRUE(sessionBus.start()) << sessionBus.errorString().toStdString();

        ASSERT_TRUE(service.start()) << service.errorString().toStdString();
        new FakeAuthPeer(service, &service);
        FakeTelemetryPeer::install(service);
        peer = new FakeTranscriptionPeer(service, &service);
        new FakeCommandsPeer(service, &service);
        new FakeMetricsPeer(service, &service);
        FakeFeedbackPeer::install(service);
        FakePendingPeer::install(service);
        ASSERT_TRUE(home.isValid());
    }

    void TearDown() override
    {
        quitProgram();
        sessionBus.stop();
        delete window;
        wm.stop();
        if (display)
            XCloseDisplay(display);
    }

    // ---- the program ----

    QString childPath(const QString& relative) const { return home.path() + QLatin1Char('/') + relative; }
    QString logPath() const { return childPath(QStringLiteral(".local/state/Murmelo/murmelo.log")); }
    QString storePath() const { return childPath(QStringLiteral(".local/share/Murmelo/murmelo.store")); }
    QString pendingFolder() const { return childPath(QStringLiteral(".local/share/Murmelo/pending-audio")); }

    // The settings of a user past onboarding, with `extra` values on top.
    void writeSettings(const QJsonObject& extra = {})
    {
        auto value = [](const char* type, const QJsonValue& v) {
            return QJsonObject {{QStringLiteral("t"), QString::fromLatin1(type)}, {QStringLiteral("v"), v}};
        };
        QJsonObject values {
            {QStringLiteral("onboardingCompleted"), value("bool", true)},
            {QStringLiteral("languageExplicitlySelected"), value("bool", true)},
            {QStringLiteral("primaryLanguage"), value("string", QStringLiteral("en"))},
            {QStringLiteral("playSound"), value("bool", false)},
            {QStringLiteral("hotkeyKeyCode"), value("int", 54)},
            {QStringLiteral("hotkeyModifiers"), value("int", 0)},
        };
        for (auto it = extra.begin(); it != extra.end(); ++it)
            values.insert(it.key(), it.value());
        ASSERT_TRUE(QDir().mkpath(childPath(QStringLiteral(".config/Murmelo"))));
        QFile file(childPath(QStringLiteral(".config/Murmelo/settings.json")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(
            QJsonDocument(QJsonObject {{QStringLiteral("values"), values}, {QStringLiteral("version"), 1}}).toJson());
    }

    // By default a UI-test run; `arguments` and `extraEnvironment` start it
    // otherwise. The program's session bus is the test's own.
    void startProgram(const QStringList& arguments = {QStringLiteral("--uitesting")},
        const QProcessEnvironment& extraEnvironment = {}, const QJsonObject& extraSettings = {})
    {
        writeSettings(extraSettings);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), childPath(QStringLiteral(".config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), childPath(QStringLiteral(".local/share")));
        env.insert(QStringLiteral("XDG_STATE_HOME"), childPath(QStringLiteral(".local/state")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), childPath(QStringLiteral(".cache")));
        env.insert(QStringLiteral("MURMELO_SERVER_HOST"), service.host());
        env.insert(QStringLiteral("SSL_CERT_FILE"), service.caFilePath());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.remove(QStringLiteral("XCTestConfigurationFilePath"));
        sessionBus.addTo(env);
        for (const QString& key : extraEnvironment.keys())
            env.insert(key, extraEnvironment.value(key));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.setStandardOutputFile(childPath(QStringLiteral("murmelo.out")));
        // A program started again appends to the log of the one before it:
        // only what this start writes tells that it is ready.
        const QString earlier = log();
        const auto ownLog = [this, &earlier] {
            const QString now = log();
            return now.startsWith(earlier) ? now.mid(earlier.size()) : now;
        };
        child.start(program, arguments);
        ASSERT_TRUE(child.waitForStarted());
        ASSERT_TRUE(spinUntil([&] { return ownLog().contains(QStringLiteral("Hotkey service running: true")); }, 30000))
            << "murmelo did not get ready:\n"
            << ownLog().right(3000).toStdString();
    }

    void quitProgram()
    {
        if (child.state() == QProcess::NotRunning)
            return;
        child.terminate();
        spinUntil([this] { return child.state() == QProcess::NotRunning; }, 10000);
        if (child.state() != QProcess::NotRunning) {
            child.kill();
            child.waitForFinished(3000);
        }
        // A sanitizer build of the program reports its findings on its output.
        QFile output(childPath(QStringLiteral("murmelo.out")));
        if (output.open(QIODevice::ReadOnly)) {
            const QString text = QString::fromUtf8(output.readAll());
            for (const char* marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
                const qsizetype at = text.indexOf(QLatin1String(marker));
                if (at >= 0)
                    ADD_FAILURE() << "murmelo: " << text.mid(at, 3000).toStdString();
            }
        }
    }

    QString log() const
    {
        QFile file(logPath());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // ---- the target window, the hotkey and the microphone ----

    void showTargetWindow()
    {
        window = new QWidget;
        window->setWindowTitle(QStringLiteral("Dictation target"));
        field = new QLineEdit(window);
        (new QVBoxLayout(window))->addWidget(field);
        window->resize(420, 120);
        window->show();
        // A window of the program that opens late at start (on a busy machine)
        // can take the focus: the field must hold it for half a second.
        QElapsedTimer held;
        held.start();
        QElapsedTimer limit;
        limit.start();
        while (held.elapsed() < 500 && limit.elapsed() < 15000) {
            if (!window->isActiveWindow() || !field->hasFocus()) {
                window->raise();
                window->activateWindow();
                field->setFocus();
                held.restart();
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(5);
        }
        ASSERT_TRUE(window->isActiveWindow() && field->hasFocus()) << "the target window did not keep the focus";
    }

    void hotkey(bool down)
    {
        const KeyCode code = XKeysymToKeycode(display, XK_Super_R);
        ASSERT_NE(code, 0);
        XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime);
        XSync(display, False);
    }

    // F6 (key code 97) without modifiers as the toggle hotkey (the window
    // manager keeps Alt+Space): once to record hands-off, once more to stop.
    static QJsonObject toggleHotkeySettings()
    {
        auto number = [](int v) {
            return QJsonObject {{QStringLiteral("t"), QStringLiteral("int")}, {QStringLiteral("v"), v}};
        };
        return {
            {QStringLiteral("toggleHotkeyKeyCode"), number(97)}, {QStringLiteral("toggleHotkeyModifiers"), number(0)}};
    }

    // A press of the hold hotkey (down) or of the toggle hotkey, and its
    // end: the hold hotkey's release, the toggle hotkey's second press.
    void pressHotkey(bool toggle)
    {
        if (toggle)
            tapToggle();
        else
            hotkey(true);
    }
    void releaseHotkey(bool toggle)
    {
        if (toggle)
            tapToggle();
        else
            hotkey(false);
    }

    void tapToggle()
    {
        const KeyCode key = XKeysymToKeycode(display, XK_F6);
        ASSERT_NE(key, 0);
        // The toggle hotkey takes a press at most every half second.
        if (lastToggle.isValid())
            spin(std::max<qint64>(0, 600 - lastToggle.elapsed()));
        XTestFakeKeyEvent(display, key, True, CurrentTime);
        XTestFakeKeyEvent(display, key, False, CurrentTime);
        XSync(display, False);
        lastToggle.start();
    }

    // Speech-like sound into the microphone for `ms` milliseconds, paced in real time.
    void speak(int ms)
    {
        ASSERT_TRUE(AudioTestSupport::speakInto(fifoPath.toLocal8Bit(), ms, spin))
            << "the microphone pipe cannot be opened";
    }

    int sentOfType(const QString& type) const
    {
        int count = 0;
        for (int c = 0; c < peer->connections(FakeTranscriptionPeer::livePath).size(); ++c)
            for (const QJsonObject& m : peer->clientMessages(FakeTranscriptionPeer::livePath, c))
                count += m.value(QLatin1String("type")).toString() == type ? 1 : 0;
        return count;
    }

    // ---- the program's store and pending audio ----

    // Empty while the program holds the store busy; the callers poll.
    std::vector<std::shared_ptr<TranscriptionRecord>> records(const QString& field, const QVariant& value)
    {
        try {
            ModelContainer container(DataContainer::schema(), ModelConfiguration {QString(), storePath(), false});
            FetchDescriptor descriptor;
            descriptor.predicate = Predicate::equals(field, value);
            return container.mainContext().fetch<TranscriptionRecord>(descriptor);
        } catch (const std::exception&) {
            return {};
        }
    }

    // Metadata of every pair in the program's pending-audio folder.
    std::vector<PendingAudioMetadata> audioPairs() const
    {
        std::vector<PendingAudioMetadata> pairs;
        for (const QString& name : QDir(pendingFolder()).entryList({QStringLiteral("*.json")}, QDir::Files)) {
            QFile file(QDir(pendingFolder()).filePath(name));
            if (file.open(QIODevice::ReadOnly))
                if (auto metadata = PendingAudioMetadata::decode(file.readAll()))
                    pairs.push_back(*metadata);
        }
        return pairs;
    }

    // ---- the pending queue ----

    // The pairs kept for a later transcription.
    std::vector<PendingAudioMetadata> pendingPairs() const
    {
        std::vector<PendingAudioMetadata> pending;
        for (const PendingAudioMetadata& pair : audioPairs())
            if (pair.isPending())
                pending.push_back(pair);
        return pending;
    }

    // The pending pairs once one is on disk: the program writes a run's
    // metadata on its writer's worker, after it has logged the run's end.
    std::vector<PendingAudioMetadata> pendingPairsOnceWritten()
    {
        std::vector<PendingAudioMetadata> pending;
        spinUntil(
            [&] {
                pending = pendingPairs();
                return !pending.empty();
            },
            5000);
        return pending;
    }

    // The file transcription answers 503 until the service is back.
    void takeFileTranscriptionOut()
    {
        service.removeRoute("POST", FakePendingPeer::filePath);
        service.route("POST", FakePendingPeer::filePath, FakeAnswer {503});
    }

    // The record with the peer's text completes, once; the program then quits,
    // and the record holds no pending audio.
    void expectOneRecordCompletedAfterTheQuit()
    {
        ASSERT_TRUE(spinUntil(
            [&] {
                const auto found = records(QStringLiteral("text"), FakePendingPeer::defaultText);
                return !found.empty() && found[0]->status() == QStringLiteral("completed");
            },
            90000))
            << log().right(4000).toStdString();
        quitProgram();
        const auto found = records(QStringLiteral("text"), FakePendingPeer::defaultText);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_FALSE(found[0]->pendingAudioId());
    }

    // The queue tries while the file transcription is out; once the service
    // is back, its next pass completes the one record with the peer's text.
    // The program has quit afterwards.
    void expectTranscribedOnceTheServiceIsBack()
    {
        ASSERT_TRUE(
            spinUntil([this] { return !service.requests("POST", FakePendingPeer::filePath).isEmpty(); }, 15000));
        service.removeRoute("POST", FakePendingPeer::filePath);
        FakePendingPeer::install(service);
        expectOneRecordCompletedAfterTheQuit();
    }

    // The service is back after an outage during which the access token ran
    // out. The token the queue tried during the outage is refused by the file
    // transcription until the queue renews it; then the one record completes
    // with the peer's text, from a file that is the whole recording. The
    // program has quit afterwards.
    void expectTranscribedWithARenewedToken(const QString& tokenPath, const PendingAudioMetadata& pending)
    {
        auto* accounts = service.findChild<FakeAuthPeer*>();
        ASSERT_TRUE(accounts);
        // The service is back. The token the queue tried during the outage has
        // run out: the file transcription refuses it until it is renewed.
        ASSERT_TRUE(
            spinUntil([this] { return !service.requests("POST", FakePendingPeer::filePath).isEmpty(); }, 15000));
        QSet<QByteArray> oldTokens;
        for (const FakeRequest& request : service.requests("POST", FakePendingPeer::filePath))
            oldTokens.insert(request.header("Authorization"));
        accounts->installRoutes();
        peer->dropLiveUpgrades(false);
        service.removeRoute("POST", FakePendingPeer::filePath);
        service.route("POST", FakePendingPeer::filePath, [oldTokens](const FakeRequest& request) {
            if (oldTokens.contains(request.header("Authorization")))
                return FakeAnswer::json(401, QJsonObject {{QStringLiteral("detail"), QStringLiteral("token expired")}});
            if (!FakePendingPeer::parseMultipart(request).contains(QStringLiteral("file")))
                return FakeAnswer::json(422, QJsonObject {{QStringLiteral("detail"), QStringLiteral("file required")}});
            return FakeAnswer::json(200,
                QJsonObject {{QStringLiteral("transcription_id"), QStringLiteral("e2e-renewed")},
                    {QStringLiteral("text"), FakePendingPeer::defaultText}, {QStringLiteral("language_detected"), "en"},
                    {QStringLiteral("word_count"), 5}});
        });
        expectOneRecordCompletedAfterTheQuit();
        if (HasFatalFailure())
            return;
        // The token was renewed, and the file that went out with it is the whole recording.
        EXPECT_GE(service.requests("POST", tokenPath).size(), 2);
        const QList<FakeRequest> uploads = service.requests("POST", FakePendingPeer::filePath);
        ASSERT_FALSE(uploads.isEmpty());
        EXPECT_FALSE(oldTokens.contains(uploads.last().header("Authorization")));
        EXPECT_GE(uploads.last().body.size(), qsizetype(pending.totalBytes));
    }

    // ---- waiting ----

    static void spin(int ms)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < ms) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            QThread::usleep(1000);
        }
    }
    template <typename Condition> static bool spinUntil(Condition condition, int ms)
    {
        QElapsedTimer timer;
        timer.start();
        while (!condition()) {
            if (timer.elapsed() > ms)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            QThread::usleep(1000);
        }
        return true;
    }

    QString fifoPath;
    QString program;
    Display* display = nullptr;
    TestWindowManager wm;
    TestSessionBus sessionBus;
    QProcess child;
    FakeService service;
    FakeTranscriptionPeer* peer = nullptr;
    QTemporaryDir home;
    QWidget* window = nullptr;
    QLineEdit* field = nullptr;
    QElapsedTimer lastToggle;
};
