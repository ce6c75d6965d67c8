// Source bookkeeping for test processes that run a real libobs.
#pragma once

namespace test_support {

// Waits until libobs has destroyed every source (destruction is deferred).
bool waitForNoSources(int timeoutMs);

// Between tests and before shutdown: drops the frontend stand-in's program
// scene, removes every source and waits until they are gone. False when a
// reference was kept.
bool removeAllSources();

} // namespace test_support
