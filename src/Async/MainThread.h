#pragma once

#include <functional>

// Runs fn on a later turn of the main thread's event loop (never inline, from any thread).
void postToMainThread(std::function<void()> fn);

// True on the thread that runs the application's event loop.
bool isMainThread();
