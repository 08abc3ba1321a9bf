/*
 * Gives each test an empty store on disk and a controllable shared clock, and lets it close and
 * reopen the container on the same path or change the file from outside in between.
 */
#pragma once

#include "Async/Clock.h"
#include "Data/Persistence/ModelContainer.h"
#include "Data/Persistence/ModelContext.h"
#include "Data/Repository/DataContainer.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

// A fresh store file in a temporary folder and a test clock.
class StoreFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        Clock::setShared(&clock);
        container = openStore();
    }
    void TearDown() override
    {
        // The container is closed while the test clock is still installed; the clock is a member
        // of this fixture and must not stay shared after it.
        container.reset();
        Clock::setShared(nullptr);
    }

    QString storePath() const { return dir.filePath(QStringLiteral("test.store")); }
    std::unique_ptr<ModelContainer> openStore()
    {
        return std::make_unique<ModelContainer>(DataContainer::schema(), ModelConfiguration{QString(), storePath(), true});
    }
    ModelContext& context() { return container->mainContext(); }

    // Runs SQL on a second connection of its own, as another program would.
    static void rawSql(const QString& path, const QStringList& statements)
    {
        // The address of the caller's list keeps the name apart from other connections open at the
        // time.
        const QString name = QStringLiteral("raw-%1").arg(quintptr(&statements));
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(path);
            ASSERT_TRUE(db.open());
            for (const QString& sql : statements) {
                QSqlQuery q(db);
                ASSERT_TRUE(q.exec(sql)) << sql.toStdString();
            }
            db.close();
        }
        // Qt wants every QSqlDatabase and QSqlQuery on a connection gone before it is removed,
        // hence the inner block.
        QSqlDatabase::removeDatabase(name);
    }

    QTemporaryDir dir;
    TestClock clock;
    std::unique_ptr<ModelContainer> container;
};
