#pragma once
// The clock of the rendezvous tasks and waiting for a transport operation with a deadline on it
// (the operation runs in a task of its own: QUIC operations do not all react to cancellation).

#include <memory>

#include "base/clock.hpp"
#include "base/race.hpp"

namespace ryn::rendezvous {

using Clock = host::TaskClock;
using Instant = host::Instant;
using Duration = host::Duration;
using host::until_deadline;

// The real clock (timers of the executor).
inline std::shared_ptr<Clock> steady_clock() { return host::real_task_clock(); }

// Whole seconds of a duration, for texts.
inline long long whole_seconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

}  // namespace ryn::rendezvous
