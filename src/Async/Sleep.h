#pragma once

#include "Async/CancellationToken.h"
#include "Async/Clock.h"

#include <QCoro/QCoroTask>

#include <chrono>

// Suspends for duration on Clock::shared(). Returns early, without an error,
// when token is cancelled (at once when it already is).
QCoro::Task<void> sleepFor(std::chrono::milliseconds duration, CancellationToken token = {});
