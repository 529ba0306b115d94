#pragma once
// The input feed of a sharing run: every batch of remote input the sessions let through goes, in
// order, from the engine's input sink to the queue of the input thread ("ryn-girdi"). A full queue
// makes the feed wait, never drop; it ends when the sink closes or the queue is closed.

#include <asio/awaitable.hpp>

#include <memory>

#include "host/input/input_worker.hpp"
#include "host/session/input_filter.hpp"

namespace ryn::host::input {

asio::awaitable<void> feed_input_batches(std::shared_ptr<host::session::InputSink> source,
                                         std::shared_ptr<InputCommandQueue> target);

}  // namespace ryn::host::input
