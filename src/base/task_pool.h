#pragma once
// The pool of blocking threads that runs the bodies of the asynchronous commands, so that
// neither the event loop nor the page waits on the network.

#include <functional>

#include "base/json.h"

namespace pm {

// Runs `body` on a thread of the blocking pool and hands its value to `done`, on that same
// thread. A thread is started when none is idle (up to 512; beyond that the task waits for
// the next free one); idle threads stay for later tasks. Every call is its own task: two calls
// run side by side. A body that throws hands nothing to `done` and `failed` is called instead
// (on the pool thread). When not one pool thread can be started the process ends (fatal
// "task"). Any thread.
void run_blocking(std::function<Json()> body, std::function<void(Json)> done,
                  std::function<void()> failed);

}  // namespace pm
