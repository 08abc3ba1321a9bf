#include "support/FakeAuthPeer.h"
#include "support/FakeService.h"

#include "Async/Clock.h"
#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/ModelContainer.h"
#include "Data/Persistence/ModelContext.h"
#include "Data/Repository/DataContainer.h"
#include "Services/Auth/AuthService.h"
#include "Services/Auth/InMemoryTokenStorage.h"
#include "Services/Network/TlsTrust.h"
#include "UI/Settings/DangerZoneOperations.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

template <class T> void finish(QCoro::Task<T> task)
{
    bool done = false;
    auto runner = [&]() -> QCoro::Task<void> {
        co_await std::move(task);
        done = true;
    };
    auto started = runner();
    QDeadlineTimer limit(20'000);
    while (!done && !limit.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_TRUE(done);
}

class DangerZoneTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Clock::setShared(&clock);
        ASSERT_TRUE(service.start()) << service.errorString().toStdString();
        installTrustedCertificatesFromFile(service.caFilePath());
        auth = std::make_unique<AuthService>(std::make_shared<InMemoryTokenStorage>(),
            AuthService::Config {
                peer.authBaseURL(), peer.apiBaseURL(), "murmelo", FakeAuthPeer::redirectUri, FakeAuthPeer::clientId});
        finish(auth->createAnonymousSession());
        ASSERT_TRUE(auth->currentUser());
        me = auth->currentUser()->id;
        container = std::make_unique<ModelContainer>(
            DataContainer::schema(), ModelConfiguration {QString(), dir.filePath("store"), true});
        for (const auto& [owner, text] : std::initializer_list<std::pair<QString, QString>> {
                 {me, "mine"}, {QString(""), "unowned"}, {QStringLiteral("someone-else"), "theirs"}})
            context().insert(TranscriptionRecord::make(
                owner, text, "s", std::nullopt, 0, 0, std::nullopt, std::nullopt, "completed", std::nullopt, "macOS"));
        context().save();

        DangerZoneOperations::Services services;
        services.currentUserId = [this]() -> std::optional<QString> {
            const auto user = auth->currentUser();
            return user ? std::optional<QString>(user->id) : std::nullopt;
        };
        services.isAnonymous = [this] { return anonymous; };
        services.deleteAccount = [this] { return auth->deleteAccount(); };
        services.purgeSyncData = [this]() -> QCoro::Task<qint64> {
            ++purges;
            co_return 3;
        };
        services.clearKeptAudio = [this](const std::optional<QString>& userId) {
            ++audioClears;
            audioOwners << userId.value_or(QStringLiteral("none"));
        };
        operations = std::make_unique<DangerZoneOperations>(std::move(services));
        QObject::connect(operations.get(), &DangerZoneOperations::failed,
            [this](const QString& description) { failures << description; });
    }
    void TearDown() override
    {
        operations.reset();
        container.reset();
        auth.reset();
        Clock::setShared(nullptr);
    }
    ModelContext& context() { return container->mainContext(); }
    QStringList textsLeft()
    {
        ModelContainer other(DataContainer::schema(), ModelConfiguration {QString(), dir.filePath("store"), true});
        QStringList texts;
        for (const auto& record : other.mainContext().fetch<TranscriptionRecord>())
            texts << record->text();
        texts.sort();
        return texts;
    }
    void refuseDeletes()
    {
        const QString name = QStringLiteral("raw");
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(dir.filePath("store"));
            ASSERT_TRUE(db.open());
            QSqlQuery q(db);
            ASSERT_TRUE(q.exec("CREATE TRIGGER refuse BEFORE DELETE ON ZTRANSCRIPTIONRECORD "
                               "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
    }

    TestClock clock;
    FakeService service;
    FakeAuthPeer peer {service};
    std::unique_ptr<AuthService> auth;
    QString me;
    QTemporaryDir dir;
    std::unique_ptr<ModelContainer> container;
    std::unique_ptr<DangerZoneOperations> operations;
    bool anonymous = false;
    int purges = 0;
    int audioClears = 0;
    QStringList audioOwners; // whose kept audio each clear was for
    QStringList failures;
};

TEST_F(DangerZoneTest, DeleteAllRemovesTheHistoryShownThenPurgesUnlessAnonymous)
{
    finish(operations->deleteAllRecordings(&context()));
    EXPECT_EQ(textsLeft(), QStringList {"theirs"}) << "another account's records stay";
    EXPECT_EQ(audioClears, 1);
    EXPECT_EQ(audioOwners, QStringList {me}) << "another account's kept audio stays";
    EXPECT_EQ(purges, 1);

    anonymous = true;
    finish(operations->deleteAllRecordings(&context()));
    EXPECT_EQ(purges, 1) << "an anonymous session has nothing on the server";
    EXPECT_TRUE(failures.isEmpty());
}

TEST_F(DangerZoneTest, FailedSaveSendsNoPurgeAndKeepsEverything)
{
    refuseDeletes();
    finish(operations->deleteAllRecordings(&context()));
    EXPECT_EQ(purges, 0);
    EXPECT_EQ(audioClears, 0);
    EXPECT_EQ(failures.size(), 1);
    EXPECT_EQ(textsLeft(), (QStringList {"mine", "theirs", "unowned"}));
}

TEST_F(DangerZoneTest, RefusedAccountDeletionKeepsTheHistoryAndTheSession)
{
    service.route("DELETE", FakeAuthPeer::apiPrefix + "/users/me", FakeAnswer::text(500, "nope"));
    QList<bool> busy;
    QObject::connect(operations.get(), &DangerZoneOperations::isDeletingAccountChanged, [&](bool b) { busy << b; });
    finish(operations->deleteAccount(&context()));
    EXPECT_EQ(textsLeft(), (QStringList {"mine", "theirs", "unowned"}));
    EXPECT_EQ(audioClears, 0);
    EXPECT_TRUE(auth->currentUser());
    EXPECT_EQ(failures.size(), 1);
    EXPECT_EQ(busy, (QList<bool> {true, false}));
}

TEST_F(DangerZoneTest, AcceptedAccountDeletionWipesOnlyThatUsersRecordsAfterwards)
{
    finish(operations->deleteAccount(&context()));
    EXPECT_FALSE(peer.accountExists(me));
    EXPECT_FALSE(auth->currentUser()) << "signed out by the service";
    EXPECT_EQ(textsLeft(), QStringList {"theirs"}) << "the id taken before the request still selects the records";
    EXPECT_EQ(audioClears, 1);
    EXPECT_EQ(audioOwners, QStringList {me}) << "and the kept audio";
    EXPECT_EQ(purges, 0);
    EXPECT_TRUE(failures.isEmpty());
    EXPECT_FALSE(operations->isDeletingAccount());
}

} // namespace
