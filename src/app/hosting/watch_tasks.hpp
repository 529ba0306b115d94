#pragma once
// The small tasks that connect a sharing run's sources to its event thread ("ryn-olay"; the input
// thread's feed is host/input/input_feed.hpp): each owns the receiving side of one source and a
// sender of one target, moves every value across in order (watches: the value current at its
// start, then only the newest), and ends when either side is gone or it is aborted. A full target
// makes the task wait, never drop.

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "app/hosting/file_event_channel.hpp"
#include "app/hosting/host_event_handler.hpp"
#include "files/host/transfer_registry.hpp"
#include "host/host_event.hpp"
#include "base/watch.hpp"
#include "rendezvous/registration.hpp"

namespace ryn::app::hosting {

// The file service's sink into `channel`: false once nobody receives.
files::host::FileActivitySink file_event_sink(std::weak_ptr<FileEventChannel> channel);

asio::awaitable<void> forward_host_events(std::shared_ptr<host::HostEventChannel> source,
                                          std::shared_ptr<HostingEventQueue> target);
// Each file event becomes a host event of its own kind, in the order the service reported them
// (those that found no room follow, counted).
asio::awaitable<void> forward_file_events(std::shared_ptr<FileEventChannel> source,
                                          std::shared_ptr<HostingEventQueue> target);
// The capture job's state is a thread-side watch: it is looked at every `poll`.
asio::awaitable<void> forward_capture_status(base::WatchReceiver<media::source::CaptureState> source,
                                             std::shared_ptr<HostingEventQueue> target,
                                             std::chrono::milliseconds poll = std::chrono::milliseconds(50));
asio::awaitable<void> forward_registration_status(std::shared_ptr<rendezvous::RegistrationWatch> source,
                                                  std::shared_ptr<HostingEventQueue> target);

}  // namespace ryn::app::hosting
