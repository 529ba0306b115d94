#pragma once
// The heap keeps the pages freed memory leaves, for the next burst, unless told to give them
// back. Giving them back walks every free chunk the heap holds: with a crowd of connections'
// worth freed it takes from milliseconds to seconds, which no thread that serves anybody should
// wait for. So it runs on a thread of its own, one hand-back at a time; asks made while one runs
// are folded into one more after it.

#include <chrono>
#include <functional>

namespace ryn::base {

// Returns at once. `done`, when given, is called on the hand-back's thread with how long the
// hand-back took; it must not take long or own anything whose end needs another thread.
void return_spare_memory(std::function<void(std::chrono::microseconds)> done = {});

}  // namespace ryn::base
