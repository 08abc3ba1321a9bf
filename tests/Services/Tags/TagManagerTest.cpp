/*
 * Runs the tag manager against a store and records kept in memory. The manager loads its list when
 * it is configured, finds tags by a name stripped of outer spaces and leading "#" and compared
 * without case, and writes changes through the store's save(). The fakes do no such matching
 * themselves, so each tolerance seen in the tests comes from the manager. Saves can be made to
 * fail, to check that the list and the records then stay as they were.
 */
#include "Services/Tags/TagManager.h"

#include <QLocale>
#include <gtest/gtest.h>

#include <stdexcept>

namespace {

struct FakeTag : TagItem {
    QString n;
    bool autoTag;
    FakeTag(QString name, bool a) : n(std::move(name)), autoTag(a) {}
    QString name() const override { return n; }
    bool isAutoTag() const override { return autoTag; }
};

// Compares names exactly, as QStringList does by default: "Zoom" and "zoom" would both be added if
// the manager did not prevent it.
struct FakeRecord : TaggedRecord {
    std::optional<QString> app;
    QStringList tags;
    std::optional<QString> sourceApp() const override { return app; }
    QStringList tagNames() const override { return tags; }
    void addTag(const QString& name) override
    {
        if (!tags.contains(name))
            tags.append(name);
    }
    void removeTag(const QString& name) override { tags.removeAll(name); }
};

// The store: committed tags, pending changes, and a switch to fail saves.
struct FakeStore : TagStore {
    std::vector<std::shared_ptr<TagItem>> tags;
    std::vector<std::shared_ptr<TaggedRecord>> records;
    // Inserts and deletes wait here and do not show in fetchTags() until save() succeeds.
    std::vector<std::shared_ptr<TagItem>> pendingInserts;
    std::vector<std::shared_ptr<TagItem>> pendingDeletes;
    bool failSave = false;
    int saves = 0;

    std::vector<std::shared_ptr<TagItem>> fetchTags() override { return tags; }
    std::shared_ptr<TagItem> insertTag(const QString& name, bool isAutoTag) override
    {
        auto t = std::make_shared<FakeTag>(name, isAutoTag);
        pendingInserts.push_back(t);
        return t;
    }
    void deleteTag(const std::shared_ptr<TagItem>& tag) override { pendingDeletes.push_back(tag); }
    void renameTag(const std::shared_ptr<TagItem>& tag, const QString& name) override
    {
        // The cast holds because the tags in these tests are all FakeTag objects. A rename acts at
        // once, without waiting for save().
        static_cast<FakeTag&>(*tag).n = name;
    }
    std::vector<std::shared_ptr<TaggedRecord>> fetchAllRecords() override { return records; }
    void save() override
    {
        // Throws before anything is applied, so the committed tags stay unchanged and the pending
        // lists stay filled.
        if (failSave)
            throw std::runtime_error("disk full");
        ++saves;
        for (auto& t : pendingInserts)
            tags.push_back(t);
        // Removes by pointer, not by name, so one of two tags with equal names can be deleted
        // alone.
        for (auto& d : pendingDeletes)
            std::erase(tags, d);
        pendingInserts.clear();
        pendingDeletes.clear();
    }
};

// The names in the order the manager lists them, so that tests can check sorting too.
QStringList names(const TagManager& m)
{
    QStringList out;
    for (const auto& t : m.allTags())
        out << t->name();
    return out;
}

} // namespace

class TagManagerTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
    TagManager manager;
    // Fills the store first, because configure() reads the tags from it; tags added to the store
    // later are seen only after another load.
    void configureWith(std::initializer_list<std::pair<const char*, bool>> tags)
    {
        for (auto [n, a] : tags)
            store->tags.push_back(std::make_shared<FakeTag>(n, a));
        manager.configure(store);
    }
};

TEST_F(TagManagerTest, UnconfiguredDoesNotStoreButStillTagsRecords)
{
    // Without a store no tag can be created, but a record can still take the name as given.
    EXPECT_EQ(manager.createTag("Work", false), nullptr);
    FakeRecord r;
    manager.assignTag("x", r);
    EXPECT_EQ(r.tags, QStringList{"x"});
}

TEST_F(TagManagerTest, CreateFindsExistingIgnoringCaseAndSortsList)
{
    // A default-constructed QLocale copies the current default, which is put back at the end so
    // that other tests are not affected. By code points "Beta" would sort before "alpha".
    const QLocale saved;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); // locale collation, not code points
    configureWith({{"work", true}, {"Beta", false}, {"alpha", false}});
    EXPECT_EQ(names(manager), (QStringList{"alpha", "Beta", "work"}));
    // The existing tag comes back as it is: its spelling "work" and its automatic flag win over
    // the arguments, and nothing is saved.
    const auto existing = manager.createTag("  Work\n", false);
    ASSERT_NE(existing, nullptr);
    EXPECT_EQ(existing->name(), "work");
    EXPECT_TRUE(existing->isAutoTag());
    EXPECT_EQ(store->saves, 0);
    EXPECT_EQ(manager.createTag(" \n\t ", false), nullptr);

    const auto created = manager.createTag("  Gamma ", false);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->name(), "Gamma");
    EXPECT_EQ(names(manager), (QStringList{"alpha", "Beta", "Gamma", "work"}));

    // When the save fails, the caller gets null and the list keeps its four names.
    store->failSave = true;
    EXPECT_EQ(manager.createTag("Delta", false), nullptr);
    EXPECT_EQ(names(manager).size(), 4);
    QLocale::setDefault(saved);
}

TEST_F(TagManagerTest, AutoTags)
{
    configureWith({{"Mail", false}});
    struct Case {
        std::optional<QString> app;
        QStringList expected;
    } cases[] = {
        {QString("Unknown"), {}},
        {QString("EXTERNAL"), {}},
        {QString(""), {}},
        {std::nullopt, {}},
        {QString("mail"), {"Mail"}}, // the catalogue's name for the tag, no new tag row
    };
    // The first four cases name no usable application and must leave the record untagged;
    // "EXTERNAL" shows that letter case does not matter there.
    for (const auto& c : cases) {
        FakeRecord r;
        r.app = c.app;
        manager.applyAutoTag(r);
        manager.applyAutoTag(r); // twice: added once
        EXPECT_EQ(r.tags, c.expected) << c.app.value_or("<none>").toStdString();
    }
    EXPECT_EQ(names(manager), QStringList{"Mail"});

    FakeRecord meeting;
    // The name is trimmed before use, and the blank one in the next call adds nothing. "Calls" is
    // new, so it also joins the manager's list.
    manager.applyMeetingAutoTag(meeting, "  Calls ");
    manager.applyMeetingAutoTag(meeting, "   ");
    EXPECT_EQ(meeting.tags, QStringList{"Calls"});
    EXPECT_TRUE(names(manager).contains("Calls"));
}

// One tag per name, whatever the letter case and a leading "#": finding and
// creating, the automatic tags of three meetings beside an existing tag, and
// tagging by hand; names already on records in another case are found too.
TEST_F(TagManagerTest, OneTagPerNameIgnoringCaseAndHash)
{
    configureWith({{"zoom", false}});
    const struct {
        const char* name;
        const char* found; // nullptr: no tag
    } cases[] = {
        {"Zoom", "zoom"},
        {"#Zoom", "zoom"},
        {" #ZOOM\n", "zoom"},
        {"##zoom", "zoom"},
        {"# zoom", "zoom"},
        {"#", nullptr},
        {" # ", nullptr},
    };
    // Here each name either finds "zoom" or is empty once spaces and "#" are gone, so no call may
    // create a tag.
    for (const auto& c : cases) {
        const auto tag = manager.createTag(c.name, true);
        if (c.found) {
            ASSERT_NE(tag, nullptr) << c.name;
            EXPECT_EQ(tag->name(), c.found) << c.name;
        } else {
            EXPECT_EQ(tag, nullptr) << c.name;
        }
    }
    EXPECT_EQ(store->saves, 0);
    ASSERT_NE(manager.createTag("#Budget", false), nullptr);
    EXPECT_EQ(names(manager), (QStringList {"Budget", "zoom"})) << "stored without its #";

    // Three meetings in "Zoom" (and one whose application names itself "#Zoom").
    std::vector<FakeRecord> meetings(4);
    for (size_t i = 0; i < meetings.size(); ++i)
        manager.applyMeetingAutoTag(meetings[i], i == 3 ? " #Zoom" : "Zoom");
    for (const auto& meeting : meetings)
        EXPECT_EQ(meeting.tags, QStringList {"zoom"});
    FakeRecord dictation;
    dictation.app = "ZOOM";
    manager.applyAutoTag(dictation);
    EXPECT_EQ(dictation.tags, QStringList {"zoom"});
    EXPECT_EQ(names(manager), (QStringList {"Budget", "zoom"}));

    // A record tagged before, in another case: no second name, and taking
    // the tag off takes whichever it carries.
    FakeRecord older;
    // "ZOOM" matches two names already present, so nothing is added. Removal takes both "Zoom" and
    // "#zoom" and leaves "x", which the manager's list does not hold.
    older.tags = {"Zoom", "#zoom", "x"};
    manager.assignTag("ZOOM", older);
    manager.applyMeetingAutoTag(older, "zoom");
    EXPECT_EQ(older.tags, (QStringList {"Zoom", "#zoom", "x"}));
    manager.removeTag("zoom", older);
    EXPECT_EQ(older.tags, QStringList {"x"});
    // The record receives the listed spelling "Budget", not the "budget" that was typed.
    manager.assignTag("budget", older);
    EXPECT_EQ(older.tags, (QStringList {"x", "Budget"}));
}

// A store that holds one tag twice (written before tags were one per name)
// keeps the first, in the list's order, and drops the others.
TEST_F(TagManagerTest, TagsStoredTwiceAreMergedOnLoad)
{
    // Three of the four rows reduce to the same name, so two tags remain, in the store as well as
    // in the list.
    configureWith({{"work", false}, {"Home", false}, {"#Work", true}, {"WORK", false}});
    EXPECT_EQ(names(manager).size(), 2);
    EXPECT_EQ(store->tags.size(), 2u);
    EXPECT_TRUE(names(manager).contains("Home"));
    EXPECT_EQ(manager.findTag("#work"), manager.findTag("Work"));
    // A failed save leaves the store as it was and still lists each tag once.
    store->failSave = true;
    // Put into the store directly, past the manager, so that the next load meets a second "Home"
    // while saving fails.
    store->tags.push_back(std::make_shared<FakeTag>("home", false));
    manager.loadTags();
    EXPECT_EQ(names(manager).size(), 2);
}

TEST_F(TagManagerTest, DeleteTakesTheTagOffEveryRecordInAnyCaseUnlessSaveFails)
{
    // "Works" begins with "Work" and must survive: names are compared whole, not by their start.
    configureWith({{"Work", false}, {"Works", false}});
    auto a = std::make_shared<FakeRecord>();
    a->tags = {"work", "Home"};
    auto b = std::make_shared<FakeRecord>();
    b->tags = {"Work", "#WORK"};
    auto c = std::make_shared<FakeRecord>();
    c->tags = {"Works"};
    store->records = {a, b, c};
    const auto work = manager.findTag("Work");
    ASSERT_NE(work, nullptr);

    store->failSave = true;
    manager.deleteTag(work);
    EXPECT_EQ(b->tags, (QStringList {"Work", "#WORK"}));
    EXPECT_EQ(names(manager).size(), 2);

    store->failSave = false;
    // The failed save left its delete request pending in the fake; clearing it makes the second
    // attempt depend on its own request alone.
    store->pendingDeletes.clear();
    manager.deleteTag(work);
    EXPECT_EQ(a->tags, QStringList {"Home"});
    EXPECT_TRUE(b->tags.isEmpty());
    EXPECT_EQ(c->tags, QStringList {"Works"});
    EXPECT_EQ(names(manager), QStringList {"Works"});
}

TEST(TagManagerFilter, KeepsRecordsCarryingEveryTag)
{
    auto a = std::make_shared<FakeRecord>();
    a->tags = {"work", "Home"};
    auto b = std::make_shared<FakeRecord>();
    b->tags = {"work"};
    auto c = std::make_shared<FakeRecord>();
    const QList<std::shared_ptr<FakeRecord>> all{a, b, c};
    // An empty filter keeps all records, even the one without tags.
    EXPECT_EQ(TagManager::filterRecords(all, {}), all);
    EXPECT_EQ(TagManager::filterRecords(all, {"work", "Home"}), QList<std::shared_ptr<FakeRecord>>{a});
    // The filter's names are matched like tag names, so "#Work" finds "work"; "Works" below finds
    // nothing.
    EXPECT_EQ(TagManager::filterRecords(all, {"#Work"}), (QList<std::shared_ptr<FakeRecord>>{a, b}));
    EXPECT_TRUE(TagManager::filterRecords(all, {"Works"}).isEmpty());
}
