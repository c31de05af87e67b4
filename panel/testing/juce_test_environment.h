#pragma once
// For the panel's GoogleTest programs: JUCE's message manager lives for the whole program on the
// main thread (linking this library sets it up), and tests wait for what the message loop
// delivers by running it until a condition holds.

#include <functional>

// Runs the message loop until `condition` holds or `timeoutMs` passed; whether it holds.
bool runMessagesUntil(const std::function<bool()>& condition, int timeoutMs = 2000);
// Runs the message loop until nothing is waiting any more (at most `timeoutMs`).
void runPendingMessages(int timeoutMs = 100);
