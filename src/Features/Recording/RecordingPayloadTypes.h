#pragma once

// The value types of other services that recording actions carry: the
// captured audio chunk and one final transcript.

#include "Services/Audio/AudioServiceProtocol.h"
#include "Services/Transcription/WebSocketServiceProtocol.h"
