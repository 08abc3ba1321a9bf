/*
 * Checks a settings store kept in a JSON file, mostly by writing through one UserDefaults and
 * reading through a second one on the same path, so that the compared values have been through the
 * file. Each fixture test has its own temporary folder, and the file lies in a subfolder that the
 * store has to create itself. Further tests cover change signals, converting and strict reads, and
 * trouble with the file: one that cannot be read is moved aside on opening, and a failed write
 * leaves the values and the signals as they were.
 */
#include "Core/UserDefaults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPoint>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimeZone>
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>

class UserDefaultsTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path() const { return dir.path() + "/sub/settings.json"; }
};

TEST_F(UserDefaultsTest, EveryTypeSurvivesReloadWithItsType)
{
    const QDateTime date = QDateTime::fromMSecsSinceEpoch(1700000000123, Qt::UTC);
    // The explicit length is needed because the leading zero byte would end a C string at once.
    // The byte 0xff is not valid UTF-8, so the data cannot be stored as plain text either.
    const QByteArray bytes("\x00\x01\xffzz", 5);
    const QVariantMap nested{{"n", qint64(3)}, {"when", date}, {"list", QVariantList{true, 1.5}}};
    // type is what comes back after the reload, which may differ from what went in: the int 42
    // returns as a 64-bit integer and the string list as a list of variants.
    struct Case {
        const char* key;
        QVariant value;
        int type;
    } cases[] = {
        {"bool", true, QMetaType::Bool},
        {"int", 42, QMetaType::LongLong},
        {"bigInt", qint64(9007199254740993LL), QMetaType::LongLong},
        {"negative", qint64(-5), QMetaType::LongLong},
        {"double", 2.0, QMetaType::Double},
        {"fraction", 0.1, QMetaType::Double},
        {"string", QString("héllo"), QMetaType::QString},
        {"numericText", QString("12"), QMetaType::QString},
        {"date", date, QMetaType::QDateTime},
        {"data", bytes, QMetaType::QByteArray},
        {"array", QStringList{"a", "b"}, QMetaType::QVariantList},
        {"map", nested, QMetaType::QVariantMap},
    };
    {
        // The inner scope ends the writing store before the second one loads the file.
        UserDefaults defaults(path());
        for (const auto& c : cases)
            ASSERT_TRUE(defaults.setValue(c.key, c.value)) << c.key;
    }
    UserDefaults reloaded(path());
    for (const auto& c : cases) {
        const QVariant v = reloaded.value(c.key);
        EXPECT_EQ(v.typeId(), c.type) << c.key;
        // The original is normalized first, because the reloaded value has the store's own type
        // for it.
        EXPECT_EQ(v, UserDefaults::normalized(c.value)) << c.key;
    }
    // This is 2^53 + 1, which a double would round to 9007199254740992, so the check fails if
    // integers pass through a floating point number.
    EXPECT_EQ(reloaded.integer("bigInt"), 9007199254740993LL);
    EXPECT_EQ(reloaded.date("date"), date);
    EXPECT_EQ(reloaded.data("data"), bytes);
    // Values inside a map keep their type as well, so the nested date does not come back as text.
    EXPECT_EQ(reloaded.dictionary("map")->value("when").toDateTime(), date);
}

TEST_F(UserDefaultsTest, NonFiniteDoublesSurviveReload)
{
    {
        UserDefaults defaults(path());
        // JSON has no literal for NaN or infinity, so these values need a form of their own in the
        // file.
        defaults.setValue("nan", std::nan(""));
        defaults.setValue("inf", -INFINITY);
    }
    UserDefaults reloaded(path());
    // NaN is not equal to itself, so it cannot be compared with EXPECT_EQ.
    EXPECT_TRUE(std::isnan(reloaded.doubleValue("nan")));
    EXPECT_EQ(reloaded.doubleValue("inf"), -INFINITY);
}

TEST_F(UserDefaultsTest, ChangedRemoveAndContains)
{
    UserDefaults defaults(path());
    QSignalSpy spy(&defaults, &UserDefaults::changed);
    EXPECT_FALSE(defaults.contains("k"));
    defaults.setValue("k", 1);
    defaults.setValue("k", 1); // equal value still announced
    EXPECT_TRUE(defaults.contains("k"));
    defaults.remove("k");
    defaults.remove("k"); // absent: no change, no signal
    EXPECT_FALSE(defaults.contains("k"));
    EXPECT_FALSE(defaults.value("k").isValid());
    // Two signals come from the equal writes and one from the first remove.
    ASSERT_EQ(spy.count(), 3);
    EXPECT_EQ(spy.at(0).at(0).toString(), "k");
    defaults.setValue("gone", QVariant()); // invalid value removes
    // Reading through a new store shows that the removal reached the file.
    EXPECT_FALSE(UserDefaults(path()).contains("k"));
}

TEST_F(UserDefaultsTest, FileIsPrivateAndUnsupportedTypesAreRefused)
{
    UserDefaults defaults(path());
    defaults.setValue("a", true);
    EXPECT_EQ(QFile(path()).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteOther), 0);
    EXPECT_FALSE(defaults.setValue("point", QPoint(1, 2)));
    EXPECT_FALSE(defaults.contains("point"));
}

TEST_F(UserDefaultsTest, TypedReadsConvertLikeADefaultsStoreAndStrictReadsDoNot)
{
    UserDefaults defaults({}); // memory only
    defaults.setValue("text1", QString("1"));
    defaults.setValue("textYes", QString("YES"));
    defaults.setValue("int", 7);
    defaults.setValue("double", 2.9);
    defaults.setValue("bool", true);
    EXPECT_TRUE(defaults.boolValue("text1"));
    EXPECT_TRUE(defaults.boolValue("textYes"));
    EXPECT_TRUE(defaults.boolValue("int"));
    EXPECT_FALSE(defaults.boolValue("missing"));
    // The fraction is cut off, not rounded: 2.9 gives 2.
    EXPECT_EQ(defaults.integer("double"), 2);
    EXPECT_EQ(defaults.integer("text1"), 1);
    EXPECT_EQ(defaults.integer("missing"), 0);
    EXPECT_EQ(defaults.string("int"), QString("7"));
    EXPECT_EQ(defaults.string("missing"), std::nullopt);
    // The strict reads give nullopt when the stored type differs. The same 7 reads as true through
    // boolValue, but it is no stored bool.
    EXPECT_EQ(defaults.boolIfPresent("int"), std::nullopt);
    EXPECT_EQ(defaults.integerIfPresent("double"), std::nullopt);
    EXPECT_EQ(defaults.integerIfPresent("int"), 7);
    EXPECT_EQ(defaults.boolIfPresent("bool"), true);
}

TEST_F(UserDefaultsTest, UnreadableFileIsSetAsideNotOverwritten)
{
    // Each file is kept byte for byte beside the fresh one that the next
    // change writes; an earlier copy set aside is kept as well.
    const QByteArray contents[] = {
        "{not json",
        "[1, 2]",
        R"({"version": 1, "settings": {"a": {"t": "int", "v": 5}}})",
        R"({"version": 1, "values": 3})",
    };
    QDir().mkpath(dir.path() + "/sub");
    // The first copy set aside is named ".corrupt" and later ones are numbered from 1, so four
    // contents end at ".corrupt-3".
    QStringList asides {path() + ".corrupt"};
    for (int i = 1; i < int(std::size(contents)); ++i)
        asides << path() + ".corrupt-" + QString::number(i);
    // The rounds stand for broken JSON, an array at the top, an object without "values", and
    // "values" that is no object. Each round overwrites the good file left by the one before,
    // while the copies set aside pile up.
    for (int i = 0; i < int(std::size(contents)); ++i) {
        SCOPED_TRACE(contents[i].constData());
        QFile f(path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(contents[i]);
        f.close();
        UserDefaults defaults(path());
        EXPECT_TRUE(defaults.keys().isEmpty());
        // The file is moved while the store is being constructed, before any change is written.
        EXPECT_FALSE(QFile::exists(path()));
        EXPECT_TRUE(defaults.setValue("a", 1));
        EXPECT_EQ(UserDefaults(path()).integer("a"), 1);
        for (int j = 0; j <= i; ++j) {
            QFile aside(asides[j]);
            ASSERT_TRUE(aside.open(QIODevice::ReadOnly)) << asides[j].toStdString();
            EXPECT_EQ(aside.readAll(), contents[j]);
        }
    }
}

TEST_F(UserDefaultsTest, FileThatCannotBeOpenedIsSetAside)
{
    // A folder where the file should be cannot be opened as a file.
    ASSERT_TRUE(QDir().mkpath(path()));
    UserDefaults defaults(path());
    // The folder is moved aside whole, which frees the path for a real file.
    EXPECT_TRUE(QFileInfo(path() + ".corrupt").isDir());
    EXPECT_TRUE(defaults.setValue("a", 1));
    EXPECT_EQ(UserDefaults(path()).integer("a"), 1);
}

TEST_F(UserDefaultsTest, FailedWriteIsReportedAndUndone)
{
    // The folder of the file is a plain file, so no write can succeed.
    QFile blocker(dir.path() + "/sub");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    UserDefaults defaults(path());
    QSignalSpy spy(&defaults, &UserDefaults::changed);
    EXPECT_FALSE(defaults.setValue("k", 1));
    // The value is taken back after the failed write, so memory does not hold what the file lacks.
    EXPECT_FALSE(defaults.contains("k"));
    EXPECT_TRUE(defaults.remove("k")); // absent: nothing to write
    EXPECT_EQ(spy.count(), 0);

    // Once the folder can be made, changes are written and announced again.
    ASSERT_TRUE(QFile::remove(dir.path() + "/sub"));
    EXPECT_TRUE(defaults.setValue("k", 1));
    // Brings the blocked state back, this time with "k" in memory, so that a failing removal has
    // something to undo.
    ASSERT_TRUE(QDir(dir.path() + "/sub").removeRecursively());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_FALSE(defaults.remove("k"));
    EXPECT_TRUE(defaults.contains("k"));
    EXPECT_FALSE(defaults.removeAll());
    EXPECT_EQ(defaults.keys(), QStringList {"k"});
    // The one signal is from the setValue that succeeded; the failed removals announced nothing.
    EXPECT_EQ(spy.count(), 1);
}

TEST(UserDefaultsStandard, LivesInXdgConfigFolder)
{
    // There is no dot before "config", so the test needs an environment whose configuration folder
    // has exactly that name; the usual ".config" would not match.
    EXPECT_TRUE(UserDefaults::standardFilePath().endsWith("/config/Murmelo/settings.json"))
        << UserDefaults::standardFilePath().toStdString();
}
