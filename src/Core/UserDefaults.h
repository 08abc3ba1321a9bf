#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonValue>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

// A typed key-value store that survives a restart.
//
// Values are booleans, 64-bit integers, doubles, texts, dates, byte data, and
// arrays and maps of these. The file is JSON with a type tag on every value so
// that an integer stays an integer and a date stays a date after reloading.
// Every change is written at once, atomically (QSaveFile, mode 0600), and
// announced through changed(key). A change whose write fails is undone and
// reported (false, no changed()). A file that exists but cannot be read is
// moved aside (".corrupt") and the store starts empty; if it cannot be moved,
// nothing is written over it. All members are thread-safe; changed() is
// emitted on the thread that made the change.
//
// The standard store lives at <XDG config>/Murmelo/settings.json.
class UserDefaults : public QObject {
    Q_OBJECT
public:
    // The process-wide store. Tests may install their own with setStandard()
    // and go back to the default with setStandard(nullptr).
    static UserDefaults& standard();
    static void setStandard(UserDefaults* defaults);
    // Changes with every setStandard(): process-wide services that keep
    // something read from the standard store read it again when it moved on.
    static quint64 standardGeneration();
    static QString standardFilePath();

    // A store backed by filePath; loads it when it exists. An empty path gives
    // a store that lives in memory only.
    explicit UserDefaults(const QString& filePath, QObject* parent = nullptr);
    ~UserDefaults() override;

    QString filePath() const { return m_filePath; }

    bool contains(const QString& key) const;
    // The stored value with its type (QMetaType::Bool, LongLong, Double,
    // QString, QDateTime, QByteArray, QVariantList, QVariantMap); an invalid
    // QVariant when absent.
    QVariant value(const QString& key) const;
    QStringList keys() const;

    // Stores value; an invalid QVariant removes the key. Integers of any width
    // are stored as 64-bit integers, floats as doubles, QStringList as an array
    // of texts, QVariantHash as a map. Values of other types are refused
    // (returns false, nothing changes), and so is a change that cannot be
    // written to the file. Writing an equal value still emits changed(key).
    bool setValue(const QString& key, const QVariant& value);
    // False when the file could not be written; removing an absent key is
    // no change and succeeds.
    bool remove(const QString& key);
    bool removeAll();

    // Typed reads. The plain forms follow the usual conventions of such stores:
    // a missing or unconvertible value reads as false / 0 / 0.0; numbers and
    // texts such as "1", "true", "YES" convert for bool; a number converts to
    // text for string().
    bool boolValue(const QString& key) const;
    qint64 integer(const QString& key) const;
    double doubleValue(const QString& key) const;
    std::optional<QString> string(const QString& key) const;
    std::optional<QDateTime> date(const QString& key) const;
    std::optional<QByteArray> data(const QString& key) const;
    std::optional<QVariantList> array(const QString& key) const;
    std::optional<QVariantMap> dictionary(const QString& key) const;

    // Strict reads: a value only when present and of exactly that type.
    std::optional<bool> boolIfPresent(const QString& key) const;
    std::optional<qint64> integerIfPresent(const QString& key) const;
    std::optional<double> doubleIfPresent(const QString& key) const;

    // Reads the file again (used after another process wrote it).
    void reload();

    // Type-tagged JSON form of one value and back (also used by tests).
    static QJsonValue encode(const QVariant& value);
    static QVariant decode(const QJsonValue& tagged);
    static QVariant normalized(const QVariant& value);

signals:
    void changed(const QString& key);

private:
    void load();
    void setAside(); // with m_mutex held
    bool save(); // with m_mutex held

    QString m_filePath;
    mutable QMutex m_mutex;
    QVariantMap m_values;
    bool m_writeBlocked = false;
};
