#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "App/ModelTagStore.h"
#include "Data/Models/Tag.h"
#include "Data/Persistence/ModelContainer.h"
#include "Data/Persistence/ModelContext.h"
#include "Data/Repository/DataContainer.h"
#include "Services/Tags/TagManager.h"

namespace {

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

} // namespace
