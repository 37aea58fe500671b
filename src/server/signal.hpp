#pragma once

#include <functional>

namespace vemora::server {

// Waits for one SIGINT or SIGTERM, logs "service received signal: interrupt" or
// "... terminated", calls `exit` once and returns. From the moment the signal has
// been taken the default action is back, so a second one ends the process at once.
// `subscribed`, when given, is called once the watcher listens for signals, so that
// a caller can tell when a signal will be handled rather than end the process.
// With `reload`, SIGHUP calls it on this thread and the watch goes on; without it,
// SIGHUP keeps its default action. Blocks its thread; one watcher at a time per
// process.
void HandleSignals(const std::function<void()>& exit, const std::function<void()>& subscribed = {},
                   const std::function<void()>& reload = {});

}  // namespace vemora::server
