/*
 * Gives typed access to one settings row whose values are held by the base class, so the class has
 * no data members of its own. Each getter and setter passes a Field enumerator to a base helper
 * and converts between the C++ type and the stored one. The schema supplies the names, types and
 * defaults behind those enumerators.
 */
#pragma once

#include "Data/Persistence/PersistentModel.h"

#include <QStringList>

// A per-user settings record kept in the store for compatibility with stores written
// by earlier versions. Nothing creates, reads or changes these rows (the settings the
// application uses live in user defaults); the store keeps any that exist.
class AppSettings : public PersistentModel {
    Q_OBJECT

public:
    // Values run from 0 (IdField) to 16 (OnboardingCompletedField) in the order of the schema's
    // field list. Inserting an enumerator in the middle shifts all later ones, so the schema entry
    // must go to the same position.
    enum Field {
        IdField,
        UserIdField,
        SelectedLanguagesField,
        AutoDetectLanguageField,
        PushToTalkKeyCodeField,
        PushToTalkModifiersField,
        PushToTalkDisplayStringField,
        SelectedMicrophoneIdField,
        InsertionModeField,
        ShowOverlayField,
        PlaySoundsField,
        LaunchAtLoginField,
        PrivacyModeField,
        ProfessionField,
        SourceField,
        UseCasesField,
        OnboardingCompletedField,
    };

    // An object the store fills from a stored row.
    explicit AppSettings(BackingData);

    // The same object is returned on each call, so callers may keep the reference.
    static const EntitySchema& schemaMetadata();

    QUuid id() const { return uuidValue(IdField); }
    void setId(const QUuid& v) { setValue(IdField, QVariant::fromValue(v)); }
    QString userId() const { return textValue(UserIdField); }
    void setUserId(const QString& v) { setValue(UserIdField, QVariant(v)); }
    QStringList selectedLanguages() const { return textListValue(SelectedLanguagesField); }
    void setSelectedLanguages(const QStringList& v) { setValue(SelectedLanguagesField, QVariant(v)); }
    bool autoDetectLanguage() const { return booleanValue(AutoDetectLanguageField); }
    void setAutoDetectLanguage(bool v) { setValue(AutoDetectLanguageField, QVariant(v)); }
    // The field holds a 64-bit integer, and the cast keeps its low 16 bits: a stored 65586 would
    // read as 50. Values written by the setter fit and come back unchanged.
    quint16 pushToTalkKeyCode() const { return quint16(integerValue(PushToTalkKeyCodeField)); }
    void setPushToTalkKeyCode(quint16 v) { setValue(PushToTalkKeyCodeField, QVariant(qint64(v))); }
    // The bits pass through a signed integer and back. A mask with the top bit set is stored as a
    // negative number, yet reads back as the same mask.
    quint64 pushToTalkModifiers() const { return quint64(integerValue(PushToTalkModifiersField)); }
    void setPushToTalkModifiers(quint64 v) { setValue(PushToTalkModifiersField, QVariant(qint64(v))); }
    // Kept as a field of its own: the setters for key code and modifiers do not derive it, so a
    // caller that changes the shortcut has to set this text too.
    QString pushToTalkDisplayString() const { return textValue(PushToTalkDisplayStringField); }
    void setPushToTalkDisplayString(const QString& v) { setValue(PushToTalkDisplayStringField, QVariant(v)); }
    // This field, profession and source are the three that may be absent; the schema gives them no
    // default maker.
    std::optional<QString> selectedMicrophoneId() const { return optionalText(SelectedMicrophoneIdField); }
    void setSelectedMicrophoneId(const std::optional<QString>& v) { setOptional(SelectedMicrophoneIdField, v); }
    // Plain text with the default "final"; the setter does not check it against a set of known
    // modes.
    QString insertionMode() const { return textValue(InsertionModeField); }
    void setInsertionMode(const QString& v) { setValue(InsertionModeField, QVariant(v)); }
    bool showOverlay() const { return booleanValue(ShowOverlayField); }
    void setShowOverlay(bool v) { setValue(ShowOverlayField, QVariant(v)); }
    bool playSounds() const { return booleanValue(PlaySoundsField); }
    void setPlaySounds(bool v) { setValue(PlaySoundsField, QVariant(v)); }
    bool launchAtLogin() const { return booleanValue(LaunchAtLoginField); }
    void setLaunchAtLogin(bool v) { setValue(LaunchAtLoginField, QVariant(v)); }
    bool privacyMode() const { return booleanValue(PrivacyModeField); }
    void setPrivacyMode(bool v) { setValue(PrivacyModeField, QVariant(v)); }
    std::optional<QString> profession() const { return optionalText(ProfessionField); }
    void setProfession(const std::optional<QString>& v) { setOptional(ProfessionField, v); }
    std::optional<QString> source() const { return optionalText(SourceField); }
    void setSource(const std::optional<QString>& v) { setOptional(SourceField, v); }
    QStringList useCases() const { return textListValue(UseCasesField); }
    void setUseCases(const QStringList& v) { setValue(UseCasesField, QVariant(v)); }
    bool onboardingCompleted() const { return booleanValue(OnboardingCompletedField); }
    void setOnboardingCompleted(bool v) { setValue(OnboardingCompletedField, QVariant(v)); }
};
