#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "App/ModelTagStore.h"
#include "Data/Models/Tag.h"
#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/ModelContainer.h"
#include "Data/Persistence/ModelContext.h"
#include "Data/Repository/DataContainer.h"
#include "Services/Tags/TagManager.h"

namespace {

// A completed record carrying `tags`, inserted into `context`.
std::shared_ptr<TranscriptionRecord> insertTagged(ModelContext& context, const QStringList& tags)
{
    auto r = TranscriptionRecord::make(QStringLiteral("u"), QStringLiteral("t"), QStringLiteral("s"), std::nullopt, 0,
        0, std::nullopt, std::nullopt, QStringLiteral("completed"), std::nullopt, std::nullopt);
    r->setTagNames(tags);
    context.insert(r);
    return r;
}

// The tag manager over the real store: tags created through it are stored
// and come back in a new container over the same file; deleting works too.
TEST(ModelTagStore, TagManagerWorksOnTheStore)
{
    QTemporaryDir dir;
    {
        auto container = DataContainer::create(dir.path());
        TagManager manager;
        manager.configure(std::make_shared<ModelTagStore>(container->mainContext()));
        ASSERT_TRUE(manager.createTag(QStringLiteral("Work"), false));
        ASSERT_TRUE(manager.createTag(QStringLiteral("zoom"), true));
        EXPECT_EQ(manager.createTag(QStringLiteral(" work "), false)->name(), QStringLiteral("Work"));
        EXPECT_EQ(manager.allTags().size(), 2);
    }
    auto reopened = DataContainer::create(dir.path());
    EXPECT_EQ(reopened->mainContext().fetchCount<Tag>(), 2);
    TagManager manager;
    manager.configure(std::make_shared<ModelTagStore>(reopened->mainContext()));
    ASSERT_EQ(manager.allTags().size(), 2);
    manager.deleteTag(manager.allTags().front());
    EXPECT_EQ(reopened->mainContext().fetchCount<Tag>(), 1);
}

// The recording and history code tag a stored record directly; the changes
// are saved and seen through a new container.
TEST(ModelTagStore, TagOperationsTakeAHistoryRecord)
{
    QTemporaryDir dir;
    {
        auto container = DataContainer::create(dir.path());
        ModelContext& context = container->mainContext();
        auto record = TranscriptionRecord::make(QStringLiteral("u"), QStringLiteral("t"), QStringLiteral("s"),
            std::nullopt, 1000, 1, QStringLiteral("Mail"), std::nullopt, TranscriptionRecord::StatusCompleted,
            std::nullopt, std::nullopt);
        context.insert(record);
        context.save();

        TagManager manager;
        manager.configure(std::make_shared<ModelTagStore>(context));
        manager.applyAutoTag(*record);
        manager.applyMeetingAutoTag(*record, QStringLiteral(" Calls "));
        manager.assignTag(QStringLiteral("Work"), *record);
        manager.assignTag(QStringLiteral("Later"), *record);
        manager.removeTag(QStringLiteral("Later"), *record);
        EXPECT_EQ(manager.allTags().size(), 2); // the two automatic tags
    }
    auto reopened = DataContainer::create(dir.path());
    const auto records = reopened->mainContext().fetch<TranscriptionRecord>();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.front()->tagNames(),
        (QStringList {QStringLiteral("Mail"), QStringLiteral("Calls"), QStringLiteral("Work")}));
    EXPECT_EQ(reopened->mainContext().fetchCount<Tag>(), 2);
}

// Three meetings auto-tagged "Zoom" beside an existing tag "zoom" (and a
// record an older version tagged "#Zoom"): the store keeps one tag, and every
// record carries it so that it is found, renamed and deleted as one.
TEST(ModelTagStore, MeetingsAutoTaggedBesideAnExistingTagShareIt)
{
    QTemporaryDir dir;
    auto container = DataContainer::create(dir.path());
    ModelContext& context = container->mainContext();
    TagManager manager;
    manager.configure(std::make_shared<ModelTagStore>(context));
    ASSERT_TRUE(manager.createTag(QStringLiteral("zoom"), false));
    const auto make = [&](const QStringList& tags) { return insertTagged(context, tags); };
    std::vector<std::shared_ptr<TranscriptionRecord>> records;
    for (int i = 0; i < 3; ++i) {
        records.push_back(make({}));
        records.back()->setIsMeetingMode(true);
        manager.applyMeetingAutoTag(*records.back(), QStringLiteral("Zoom"));
    }
    records.push_back(make({QStringLiteral("#Zoom")}));
    context.save();
    EXPECT_EQ(context.fetchCount<Tag>(), 1);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(records[i]->tagNames(), QStringList {QStringLiteral("zoom")}) << i;

    ASSERT_EQ(manager.allTags().size(), 1);
    ASSERT_EQ(manager.renameTag(manager.allTags().front(), QStringLiteral("Calls")), TagManager::RenameResult::renamed);
    for (const auto& record : records)
        EXPECT_EQ(record->tagNames(), QStringList {QStringLiteral("Calls")});
    manager.deleteTag(manager.allTags().front());
    for (const auto& record : records)
        EXPECT_TRUE(record->tagNames().isEmpty());
    EXPECT_EQ(context.fetchCount<Tag>(), 0);
}

// Renaming a tag renames it on its records too (stamped for sync), in
// whichever letter case a record carries it; a name another tag holds in any
// letter case is refused; blank or equal names change nothing; a case-only
// rename of the tag itself is applied.
TEST(ModelTagStore, RenameReachesTheRecordsAndRefusesATakenName)
{
    QTemporaryDir dir;
    auto container = DataContainer::create(dir.path());
    ModelContext& context = container->mainContext();
    TagManager manager;
    manager.configure(std::make_shared<ModelTagStore>(context));
    auto work = manager.createTag(QStringLiteral("work"), false);
    manager.createTag(QStringLiteral("Home"), false);
    const auto make = [&](const QStringList& tags) {
        auto r = insertTagged(context, tags);
        r->setSyncedAt(QDateTime::currentDateTimeUtc());
        return r;
    };
    auto tagged = make({QStringLiteral("first"), QStringLiteral("work")});
    auto otherCase = make({QStringLiteral("Work")});
    context.save();

    using R = TagManager::RenameResult;
    EXPECT_EQ(manager.renameTag(work, QStringLiteral("  HOME ")), R::nameTaken);
    EXPECT_EQ(manager.renameTag(work, QStringLiteral("   ")), R::unchanged);
    EXPECT_EQ(manager.renameTag(work, QStringLiteral("work")), R::unchanged);
    EXPECT_EQ(work->name(), QStringLiteral("work"));

    EXPECT_EQ(manager.renameTag(work, QStringLiteral(" Projects ")), R::renamed);
    EXPECT_EQ(work->name(), QStringLiteral("Projects"));
    EXPECT_EQ(tagged->tagNames(), (QStringList {QStringLiteral("first"), QStringLiteral("Projects")}));
    EXPECT_FALSE(tagged->syncedAt().has_value()) << "the record goes out with the next sync";
    EXPECT_EQ(otherCase->tagNames(), QStringList {QStringLiteral("Projects")});
    EXPECT_FALSE(otherCase->syncedAt().has_value());
    EXPECT_FALSE(context.hasChanges());
    QStringList names;
    for (const auto& t : manager.allTags())
        names << t->name();
    EXPECT_EQ(names, (QStringList {QStringLiteral("Home"), QStringLiteral("Projects")}));

    EXPECT_EQ(manager.renameTag(work, QStringLiteral("projects")), R::renamed) << "its own name in another case";
    EXPECT_EQ(tagged->tagNames().last(), QStringLiteral("projects"));
}

} // namespace
