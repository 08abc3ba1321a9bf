#include "Features/Recording/RecordingSideEffects.h"

#include "Services/Audio/SystemAudioVAD.h"
#include "Services/Commands/CommandsService.h"

RecordingSideEffects::RecordingSideEffects(std::shared_ptr<AudioServiceProtocol> audioService,
                                           std::shared_ptr<WebSocketServiceProtocol> webSocketService,
                                           std::shared_ptr<TextInjectionServiceProtocol> textInjectionService,
                                           std::shared_ptr<TokenStorageProtocol> tokenStorage,
                                           std::shared_ptr<PermissionServiceProtocol> permissionService,
                                           std::shared_ptr<MetricsServiceProtocol> metricsService,
                                           ModelContext* modelContext,
                                           std::shared_ptr<MeetingDetectorServiceProtocol> meetingDetector)
    : audioService(std::move(audioService))
    , webSocketService(std::move(webSocketService))
    , textInjectionService(std::move(textInjectionService))
    , tokenStorage(std::move(tokenStorage))
    , permissionService(std::move(permissionService))
    , metricsService(std::move(metricsService))
    , meetingDetector(std::move(meetingDetector))
    , modelContext(modelContext)
    , systemAudioVAD(std::make_shared<SystemAudioVAD>())
{
}

RecordingSideEffects::~RecordingSideEffects() = default;

QCoro::Task<std::optional<RecordingSideEffects::ActionStream>>
RecordingSideEffects::handle(RecordingAction action, RecordingState state)
{
    using A = RecordingAction;
    if (action.is<A::StopRecording>() || action.is<A::CancelRecording>() || action.is<A::RecordingFailed>()
        || action.is<A::RecordingCompleted>())
        cancelSessionLimitTask();

    if (action.is<A::StartRecording>())
        co_return co_await handleStartRecording(state);
    if (action.is<A::StopRecording>())
        co_return co_await handleStopRecording(state);
    if (action.is<A::CancelRecording>())
        co_return co_await handleCancelRecording(state);
    if (const auto* lost = action.as<A::ConnectionLost>())
        co_return co_await handleConnectionLost(*lost, state);
    if (const auto* ended = action.as<A::SessionEnded>())
        co_return co_await handleSessionEnded(*ended, state);
    if (const auto* started = action.as<A::SessionStarted>()) {
        handleSessionStarted(*started);
        co_return std::nullopt;
    }
    if (action.is<A::RecordingFailed>() || action.is<A::RecordingCompleted>()) {
        finishRecordingRun(action);
        co_return std::nullopt;
    }
    co_return std::nullopt;
}

void RecordingSideEffects::cancelSessionLimitTask()
{
    if (sessionLimitTask) {
        sessionLimitTask->cancel();
        sessionLimitTask.reset();
    }
}

// The roads below are filled in by the start, session, stop and meeting parts
// of the recording; until then each one ends without follow-up actions.

QCoro::Task<std::optional<RecordingSideEffects::ActionStream>>
RecordingSideEffects::handleStartRecording(const RecordingState&)
{
    co_return std::nullopt;
}

QCoro::Task<std::optional<RecordingSideEffects::ActionStream>>
RecordingSideEffects::handleStopRecording(const RecordingState&)
{
    co_return std::nullopt;
}

QCoro::Task<std::optional<RecordingSideEffects::ActionStream>>
RecordingSideEffects::handleCancelRecording(const RecordingState&)
{
    co_return std::nullopt;
}

QCoro::Task<std::optional<RecordingSideEffects::ActionStream>>
RecordingSideEffects::handleConnectionLost(const RecordingAction::ConnectionLost&, const RecordingState&)
{
    co_return std::nullopt;
}

QCoro::Task<std::optional<RecordingSideEffects::ActionStream>>
RecordingSideEffects::handleSessionEnded(const RecordingAction::SessionEnded&, const RecordingState&)
{
    co_return std::nullopt;
}

void RecordingSideEffects::handleSessionStarted(const RecordingAction::SessionStarted&) { }

void RecordingSideEffects::finishRecordingRun(const RecordingAction&) { }

QList<VoiceCommandEntry> RecordingSideEffects::loadVoiceCommandEntries()
{
    QList<VoiceCommandEntry> entries;
    for (const CommandPreset& preset : CommandsService::shared().cachedPresets()) {
        if (!preset.isActive || preset.triggerPhrase.trimmed().isEmpty())
            continue;
        entries.append({preset.triggerPhrase, preset.prompt,
            preset.isFreeForm() ? QStringLiteral("free_prompt") : QStringLiteral("custom")});
    }
    return entries;
}
