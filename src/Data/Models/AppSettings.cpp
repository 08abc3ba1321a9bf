/*
 * Builds the single schema that describes a settings row and hands it to the base class of each
 * AppSettings object. The last schema entry is a factory that constructs an object through the
 * same constructor, so schema and class refer to each other. This works because the factory is
 * only stored while the schema is being built and runs later.
 */
#include "Data/Models/AppSettings.h"

const EntitySchema& AppSettings::schemaMetadata()
{
    // The closures keep only the pointer, which stays valid because the arguments are string
    // literals.
    const auto text = [](const char* value) { return [value] { return QVariant(QString::fromUtf8(value)); }; };
    const auto boolean = [](bool value) { return [value] { return QVariant(value); }; };
    // Built once, on the first call. The entries stand in the same order as the Field enumerators
    // in the header, which the accessors pass as field numbers, so add or move a field in both
    // places.
    static const EntitySchema schema{
        QStringLiteral("AppSettings"),
        {
            {QStringLiteral("id"), FieldType::Uuid, false, [] { return QVariant::fromValue(QUuid::createUuid()); }, QString(), false},
            {QStringLiteral("userId"), FieldType::Text, false, text(""), QString(), true},
            {QStringLiteral("selectedLanguages"), FieldType::TextList, false, [] { return QVariant(QStringList{QStringLiteral("en")}); }, QString(), false},
            {QStringLiteral("autoDetectLanguage"), FieldType::Boolean, false, boolean(true), QString(), false},
            {QStringLiteral("pushToTalkKeyCode"), FieldType::Integer, false, [] { return QVariant(qint64(50)); }, QString(), false},
            {QStringLiteral("pushToTalkModifiers"), FieldType::Integer, false, [] { return QVariant(qint64(0x20102)); }, QString(), false},
            {QStringLiteral("pushToTalkDisplayString"), FieldType::Text, false, text("⇧ Shift + `"), QString(), false},
            {QStringLiteral("selectedMicrophoneId"), FieldType::Text, true, nullptr, QString(), false},
            {QStringLiteral("insertionMode"), FieldType::Text, false, text("final"), QString(), false},
            {QStringLiteral("showOverlay"), FieldType::Boolean, false, boolean(true), QString(), false},
            {QStringLiteral("playSounds"), FieldType::Boolean, false, boolean(true), QString(), false},
            {QStringLiteral("launchAtLogin"), FieldType::Boolean, false, boolean(false), QString(), false},
            {QStringLiteral("privacyMode"), FieldType::Boolean, false, boolean(false), QString(), false},
            {QStringLiteral("profession"), FieldType::Text, true, nullptr, QString(), false},
            {QStringLiteral("source"), FieldType::Text, true, nullptr, QString(), false},
            {QStringLiteral("useCases"), FieldType::TextList, false, [] { return QVariant(QStringList{}); }, QString(), false},
            {QStringLiteral("onboardingCompleted"), FieldType::Boolean, false, boolean(false), QString(), false},
        },
        {},
        [] { return std::make_shared<AppSettings>(BackingData{}); },
    };
    return schema;
}

// The argument only selects this constructor; its content is not read.
AppSettings::AppSettings(BackingData)
    : PersistentModel(schemaMetadata())
{
}
