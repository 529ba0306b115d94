#pragma once
// The clock of the rendezvous tasks under the rendezvous's own names: the program's task clock,
// whose real instance is host::real_task_clock() and which tests replace with virtual time.

#include <chrono>

#include "base/clock.hpp"

namespace ryn::rendezvous {

using Clock = base::TaskClock;
using Instant = base::Instant;
using Duration = base::Duration;

// Whole seconds of a duration, for texts.
inline long long whole_seconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

}  // namespace ryn::rendezvous
