// Starting sharing: the checks under the hosting lock, the capture job, and the runner that turns
// a settings copy and a running capture job into a running host with its threads, channels,
// shared folder and host configuration, or a clean failure.

#include <asio/co_spawn.hpp>

#include <fmt/format.h>

#include <filesystem>

#include "app/crash/fault_hook.hpp"
#include "base/host_port.hpp"
#include "app/hosting/capture_texts.hpp"
#include "app/hosting/consent_prompt.hpp"
#include "host/input/held_inputs.hpp"
#include "host/input/input_feed.hpp"
#include "app/hosting/live_hosting_control.hpp"
#include "app/hosting/watch_tasks.hpp"
#include "app/settings/share_dir_rules.hpp"
#include "files/host/transfer_registry.hpp"
#include "files/received_file.hpp"
#include "media/pipeline/capture_handle.hpp"
#include "wire/text_clean.hpp"

namespace ryn::app::hosting {

namespace {

using namespace std::chrono_literals;
using wire::CommandError;

constexpr const char* kInternalMessage = "Beklenmeyen bir sorun oluştu. Uygulamayı kapatıp yeniden açmayı deneyin.";
constexpr const char* kShareFolderNotice =
    "Paylaşım klasörü açılamadığı için dosya paylaşımı kapalı. Ayarlar'dan başka bir klasör seçin.";

// body is called right here and just the coroutine it returns is kept, so the callers' lambdas may
// capture by reference: their captures are read before this function returns. The task goes on the
// run's list, which the failure paths abort.
template <class Body>
void spawn_watcher(RunningHost& run, const asio::any_io_executor& executor, Body body) {
    run.watchers.push_back(base::AbortableTask::start(executor, body()));
}

std::string on_off(bool on) { return on ? "açık" : "kapalı"; }

// A thread of the run: it can take a fatal signal on a stack of its own, and what its body throws
// reaches the fault hook under the thread's name.
std::optional<base::AwaitableThread> start_sharing_thread(const char* name, std::function<bool()> body,
                                                          std::string& error) {
    base::ThreadHooks hooks;
    hooks.prepare = &crash::install_alt_signal_stack;
    hooks.fault = [](const std::string& thread, std::exception_ptr fault) {
        crash::report_fault(thread, crash::exception_payload(fault));
    };
    // An empty result means the thread did not start; callers then take the reason from error.
    return base::AwaitableThread::start(name, std::move(body), error, hooks);
}

}  // namespace

// The specific cause goes to the log, while the returned error carries the fixed text alone, so
// the detail stays out of the command's answer.
CommandError LiveHostingControl::internal_error(const std::string& failure) {
    log("iç hata: " + failure);
    return CommandError{"internal", kInternalMessage};
}

// The guard lives in the coroutine frame and so is held across the whole start, suspensions
// included. A second call waits, then finds slot_ filled and returns the snapshot of the running
// share instead of starting another.
asio::awaitable<base::Result<HostState, CommandError>> LiveHostingControl::start() {
    auto locking = lock();
    auto guard = co_await std::move(locking);
    if (!slot_) {
        auto starting = check_and_start();
        auto started = co_await std::move(starting);
        if (!started) co_return base::Err{std::move(started).error()};
    }
    co_return hosting_->snapshot();
}

asio::awaitable<base::Status<CommandError>> LiveHostingControl::check_and_start() {
    // The program is ending: its runtime must run dry, so nothing new starts on it.
    if (shut_down_) co_return base::Err{internal_error("uygulama kapanırken paylaşım başlatılmadı")};
    // From here on every result, good or bad, must reach the end of the function, where starting
    // is cleared again. That is why errors are collected in a variable: an early co_return would
    // leave the state showing a start in progress.
    hosting_->with_state([](HostingState& s) {
        s.starting = true;
        s.notice.reset();
    });
    hosting_->publish();

    std::optional<CommandError> error;
    std::optional<SharingSettings> copy;
    {
        // The lock covers this block alone, and the block must stay free of co_await: a coroutine
        // may resume on another thread, and a std::mutex must be unlocked by the thread that
        // locked it. Everything after it works from the copy.
        std::lock_guard lock(environment_.settings->mutex());
        const settings::Settings& s = environment_.settings->settings();
        if (s.needs_review) {
            error = CommandError{"settings_review",
                                 "Ayar dosyası bozulduğu için ayarlar başlangıç değerlerine döndü. Paylaşımı açmadan önce "
                                 "Ayarlar'ı açın, erişim kodunu (PIN) ve diğer seçenekleri gözden geçirip kaydedin."};
        } else if (std::holds_alternative<settings::PinUnreadable>(s.pin)) {
            // This has to refuse the start. sharing_settings_from copies nothing but a readable
            // hash, so going on would open the share with no access code although the user had set
            // one.
            error = CommandError{"pin_unreadable",
                                 "Kayıtlı erişim kodu (PIN) bu kullanıcı hesabıyla okunamadı. Ayarlar'dan kodu yeniden "
                                 "belirleyin ya da kaldırın; sonra paylaşımı açın."};
        } else {
            copy = sharing_settings_from(s, environment_.downloads_dir);
        }
    }

    std::optional<RunningHost> started;
    if (!error) {
        media::source::CaptureConfig config;
        config.source = media::source::MonitorSource{copy->monitor_index};
        // The capture begins at the idle rates for the chosen quality; the event handler can
        // change both later through set_video_targets.
        const VideoTargets targets = idle_video_targets(copy->quality);
        config.fps = targets.fps;
        config.bitrate = targets.bitrate;
        config.hardware_encoder = true;
        auto starter = options_.start_capture ? options_.start_capture : machine_capture_starter();
        std::optional<base::Result<std::shared_ptr<SharingCapture>, media::source::CaptureFailure>> capture;
        std::string failure;
        // capture and failure are captured by reference, which holds because they live in this
        // coroutine's frame and the frame waits at the co_await below. The starter and config are
        // copied in. Exceptions become text here, and capture then stays empty.
        auto running = blocking([&capture, &failure, starter, config] {
            try {
                capture.emplace(starter(config));
            } catch (const std::exception& e) {
                failure = e.what();
            } catch (...) {
                failure = "bilinmeyen hata";
            }
        });
        co_await std::move(running);
        // There are two layers to tell apart. An empty optional means the starter gave no result
        // at all and counts as an internal error; a result holding an error is a capture failure,
        // which is audited and worded for the user by its kind.
        if (!capture) {
            error = internal_error(failure.empty() ? "yakalama başlatılamadı" : failure);
        } else if (!*capture) {
            const media::source::CaptureFailure f = std::move(*capture).error();
            audit::audit_insert(*environment_.audit, audit::AuditRowInput{"yakalama_hata", "host", std::nullopt, std::nullopt,
                                                      fmt::format("{}: {}", media::source::failure_kind_name(f.kind), f.message)});
            error = CommandError{"capture", std::string(capture_failure_message(f.kind))};
        } else {
            std::shared_ptr<SharingCapture> job = std::move(**capture);
            // job is kept here as well as handed over, because run_sharing does not stop the
            // capture when it fails. Its own failure paths end the watchers, the engine and the
            // input thread; the capture is ended here.
            auto run = co_await run_sharing(job, std::move(*copy));
            if (!run) {
                auto stopping = stop_capture_job(job);
                co_await std::move(stopping);
                error = std::move(run).error();
            } else {
                started.emplace(std::move(*run));
            }
        }
    }

    hosting_->with_state([](HostingState& s) { s.starting = false; });
    if (started) {
        slot_.reset();
        slot_.emplace(std::move(*started));
    }
    // announce_running has set the running state without publishing it. This call does so, after
    // slot_ is filled, and it serves a failed start as well.
    hosting_->publish();
    if (error) co_return base::Err{std::move(*error)};
    co_return base::Unit{};
}

// A run starts in the order its parts need each other: the input worker before the engine that feeds
// it, the channels before the engine that writes to them, the engine before the event thread that
// watches it, and the state published last, once everything runs.
asio::awaitable<base::Result<RunningHost, CommandError>> LiveHostingControl::run_sharing(std::shared_ptr<SharingCapture> capture,
                                                                                         SharingSettings settings) {
    RunningHost run;
    // fetch_add returns the old value, so the addition gives the new one: with the counter at 4,
    // this run gets 5 and the counter stands at 5.
    run.generation = environment_.generation->fetch_add(1) + 1;
    run.capture = capture;
    RunWiring wiring;
    run.input_control = std::make_shared<host::input::InputControl>();
    // The block state is built on the same input_status that engine_config gives to the host, so
    // the two share it.
    wiring.block = std::make_shared<host::input::InputBlockState>(wiring.input_status);

    // A failure at this point returns before there is any watcher or engine, so the capture is all
    // that is left to end.
    if (auto started = start_input_worker(run, wiring, settings.monitor_index); !started) {
        co_return base::Err{std::move(started).error()};
    }
    open_engine_channels(run, wiring);
    open_share_folder(run, wiring, settings);
    EngineStart engine = engine_config(settings, *capture, wiring);

    // The number is set before the engine starts because start_engine gives it to the consent
    // prompt, while announce_running runs after the engine and the event thread are up.
    hosting_->with_state([&](HostingState& s) { s.generation = run.generation; });
    // The config alone is moved out of engine; announce_running still reads its two flags. File
    // sharing is taken from wiring.files and not from the setting, since the folder may have
    // failed to open.
    auto starting = start_engine(run, std::move(engine.config), wiring.files != nullptr, settings);
    if (auto started = co_await std::move(starting); !started) co_return base::Err{std::move(started).error()};

    auto threading = start_event_thread(run, wiring);
    if (auto started = co_await std::move(threading); !started) co_return base::Err{std::move(started).error()};

    // The listener's supervisor ends by itself.
    auto watching = watch_host_end(run.host->shared->running(), run.host->shared, run.generation);
    // This task is spawned apart and not added to run.watchers, so aborting those leaves it alone.
    asio::co_spawn(environment_.runtime, std::move(watching), base::report_task_faults());

    announce_running(run, wiring, engine);
    co_return run;
}

// The index is a position in the list, and a list from the options takes the place of the
// machine's own. An index past the end gives nothing, as an unnamed monitor does: with two
// monitors, 0 and 1 can give a name and 2 cannot.
std::optional<std::string> LiveHostingControl::monitor_name(std::uint32_t monitor_index) {
    std::vector<std::optional<std::string>> names;
    if (options_.monitor_names) {
        names = options_.monitor_names();
    } else {
        for (const auto& m : media::pipeline::list_monitors()) {
            names.push_back(m.name.empty() ? std::nullopt : std::optional<std::string>(m.name));
        }
    }
    if (monitor_index < names.size()) return names[monitor_index];
    return std::nullopt;
}

base::Status<CommandError> LiveHostingControl::start_input_worker(RunningHost& run, const RunWiring& wiring,
                                                                  std::uint32_t monitor_index) {
    const std::optional<std::string> target = monitor_name(monitor_index);
    // One queue serves several senders: the feeder started in open_engine_channels, the session
    // end notice of the event handler and the stop request of a failed start.
    run.input_tx = std::make_shared<host::input::InputCommandQueue>(64);
    platform::input::InputBackend& backend = input_backend();
    host::input::InputWorkerContext context;
    context.block = wiring.block;
    context.commands = run.input_tx;
    context.capture_available = wiring.capture_available;
    context.control = run.input_control;
    // The worker gets a bare pointer, so the backend must outlive the input thread.
    context.backend = &backend;
    context.target = host::input::MonitorTarget{target};
    // The worker runs on after this function has returned. It holds this object weakly, so that
    // the thread does not keep it alive and a late log line is dropped; the other callbacks own a
    // share of hosting_ and can use it at any time.
    context.log = [self = weak_from_this()](const std::string& line) {
        if (auto s = self.lock()) s->log(line);
    };
    context.audit = [hosting = hosting_](const std::string& detay) {
        audit::audit_insert(hosting->audit(), audit::AuditRowInput{"girdi_engellendi", "host", std::nullopt, std::nullopt, detay});
    };
    context.record_notice = [hosting = hosting_](std::optional<InputNotice> notice) {
        hosting->with_state([&](HostingState& s) { s.input_notice = std::move(notice); });
    };
    context.publish = [hosting = hosting_] { hosting->publish(); };
    std::string thread_error;
    // The body moves the context out when it runs, so it is good for one call.
    run.input_thread = start_sharing_thread(
        "ryn-girdi", [context = std::move(context)]() mutable { return host::input::run_input_worker(std::move(context)); },
        thread_error);
    if (!run.input_thread) return base::Err{internal_error(thread_error)};
    return base::ok;
}

// Two paths are laid before the engine exists. The reader of events_tx comes last, in
// start_event_thread, so events forwarded while the engine starts wait in that queue.
void LiveHostingControl::open_engine_channels(RunningHost& run, RunWiring& wiring) {
    const asio::any_io_executor& ex = environment_.runtime;
    // Input batches from the engine to the worker.
    wiring.input_sink = std::make_shared<host::session::InputSink>(ex, 64);
    spawn_watcher(run, ex, [&] { return host::input::feed_input_batches(wiring.input_sink, run.input_tx); });
    // Host events from the engine to the event thread.
    run.events_tx = std::make_shared<HostingEventQueue>(256);
    wiring.engine_events = host::HostEventChannel::create(ex, 256);
    spawn_watcher(run, ex, [&] { return forward_host_events(wiring.engine_events, run.events_tx); });
}

void LiveHostingControl::open_share_folder(RunningHost& run, RunWiring& wiring, const SharingSettings& settings) {
    if (!settings.file_sharing) return;
    const asio::any_io_executor& ex = environment_.runtime;
    std::optional<std::string> reason;
    std::filesystem::path root;
    if (!settings.share_dir) {
        reason = "İndirilenler klasörü bulunamadı ve ayarlarda klasör seçilmemiş";
    } else {
        root = *settings.share_dir;
        // A folder the user chose must pass the share folder rules, and the accepted form replaces
        // the saved text from here on. The default folder under Downloads skips this check.
        if (settings.share_dir_chosen) {
            auto accepted = settings::validate_share_dir(root.string(), settings::share_dir_context(environment_.data_dir));
            if (!accepted) {
                reason = accepted.error().message;
            } else {
                root = std::filesystem::path(*accepted);
            }
        }
    }
    std::error_code ec;
    if (!reason) {
        // A folder that already exists is no error for create_directories, so ec is set when the
        // path cannot be made or is not a folder.
        std::filesystem::create_directories(root, ec);
        if (ec) reason = ec.message();
    }
    // This only joins paths. With a reason already set, root may be empty, and nothing is created
    // from the result.
    const std::filesystem::path incoming = root / std::string(files::host::kIncomingFolderName);
    if (!reason) {
        std::filesystem::create_directories(incoming, ec);
        if (ec) reason = ec.message();
    }
    if (reason) {
        log(fmt::format("paylaşım klasörü açılamadı: {}", *reason));
        wiring.share_notice = kShareFolderNotice;
        return;
    }
    // The incoming folder is used in its resolved form; one that does not resolve to a folder
    // turns file sharing off without a log line.
    const auto resolved = std::filesystem::canonical(incoming, ec);
    if (ec || !std::filesystem::is_directory(resolved, ec) || ec) {
        wiring.share_notice = kShareFolderNotice;
        return;
    }
    auto file_events = std::make_shared<FileEventChannel>(ex, 256);
    files::host::TransferRegistry::Config config;
    config.share_dir = root.string();
    config.services = files::FileServices{blocking_executor(), base::real_task_clock(), files::statvfs_free_space, {}};
    config.events = file_event_sink(file_events);
    auto files = std::make_shared<files::host::TransferRegistry>(std::move(config));
    files->incoming_dir = resolved.string();
    if (!files->share_root) {
        wiring.share_notice = kShareFolderNotice;
        return;
    }
    // The registry is handed over after the share_root check, so a non-null wiring.files implies a
    // share_root; announce_running relies on this when it dereferences it. The forwarder below
    // also starts just for a registry that was accepted.
    wiring.files = std::move(files);
    spawn_watcher(run, ex, [&] { return forward_file_events(file_events, run.events_tx); });
}

LiveHostingControl::EngineStart LiveHostingControl::engine_config(const SharingSettings& settings, SharingCapture& capture,
                                                                  const RunWiring& wiring) {
    host::HostConfig config;
    config.host_name = settings.host_name;
    config.pin_hash = settings.access_code_hash;
    // Other kinds leave the field empty, and the share then starts without rendezvous instead of
    // failing.
    if (settings.rendezvous.kind == rendezvous::RendezvousSetting::Kind::Configured) config.rendezvous = settings.rendezvous.config;
    config.consent_timeout = 60s;
    config.pin_lock_base = 60s;
    config.handshake_deadline = 10s;
    config.pin_failure_window = 60s;
    config.refusal_cooldown = 10s;
    config.unknown_device_window = 600s;
    // Without a chosen address this is the IPv4 wildcard, which listens on all of the machine's
    // IPv4 interfaces.
    const asio::ip::address_v4 listen_ip =
        settings.bind_addr ? asio::ip::address_v4(*settings.bind_addr) : asio::ip::address_v4::any();
    config.bind_addr = host::admission::SocketAddress(listen_ip, settings.port);
    config.denylist = settings.blocked;
    config.known_devices = settings.known;
    config.allowlist = settings.allowed;
    config.video = capture.video();
    config.input_tx = wiring.input_sink;
    config.files = wiring.files;
    config.events = wiring.engine_events;
    config.max_handshakes = 32;
    config.max_handshakes_per_address = 4;
    config.limiter = environment_.limiter();
    config.input_status = wiring.input_status;
    config.pin_failure_threshold = 10;
    config.unknown_device_threshold = 5;
    if (options_.adjust_host_config) options_.adjust_host_config(config);
    EngineStart out;
    // Both flags are read after the adjust hook, so they describe the config the engine will get
    // and not the settings. If the hook clears pin_hash, the state and the audit row report no
    // access code.
    out.rendezvous_on = config.rendezvous.has_value();
    out.pin_enabled = config.pin_hash.has_value();
    out.config = std::move(config);
    return out;
}

asio::awaitable<base::Status<CommandError>> LiveHostingControl::start_engine(RunningHost& run, host::HostConfig config,
                                                                             bool file_sharing,
                                                                             const SharingSettings& settings) {
    auto consent = std::make_shared<ConsentPrompt>(hosting_, 60, run.generation, file_sharing);
    auto starting = host::start_host(std::move(config), *environment_.identity, consent);
    auto engine = co_await std::move(starting);
    if (engine) {
        run.host = std::move(*engine);
        co_return base::ok;
    }
    const wire::TransportError failure = std::move(engine).error();
    // The feeder is among these watchers, so it is aborted before the input worker is told to
    // stop. The capture is left to check_and_start.
    for (auto& w : run.watchers) w->abort();
    auto ending = end_input_of_failed_run(run);
    co_await std::move(ending);
    std::string text;
    wire::describe_transport_error(failure, text);
    audit::audit_insert(*environment_.audit, audit::AuditRowInput{"host_hata", "host", std::nullopt, std::nullopt, text});
    // The failure has been audited by now, whatever its kind. Advice about ports and addresses
    // fits just a listener that could not open, so other kinds take the general wording.
    if (failure.kind() != wire::TransportErrorKind::Bind) co_return base::Err{wire::transport_error_to_command_error(failure)};
    // The user reads what to do; the system's own cause goes with it as the technical detail and
    // into the log.
    const std::string technical = wire::transport_error_report(failure).technical;
    log("paylaşım açılamadı: " + technical);
    // With a chosen address there are two likely causes, an address this machine no longer has or
    // a port in use, and the text names both. The wildcard address cannot go missing, so there the
    // port alone is named.
    std::string message =
        settings.bind_addr
            ? fmt::format("Paylaşım açılamadı: {} adresi artık bu bilgisayarda yok ya da {} numaralı "
                          "bağlantı noktasını başka bir program kullanıyor. Ayarlar'dan paylaşım adresini "
                          "ya da bağlantı noktasını değiştirin.",
                          settings::ipv4_text(*settings.bind_addr), settings.port)
            : fmt::format("Paylaşım açılamadı: {} numaralı bağlantı noktasını başka bir program kullanıyor. "
                          "Ayarlar'dan başka bir bağlantı noktası seçin.",
                          settings.port);
    co_return base::Err{CommandError{"bind", std::move(message), wire::sanitize_text(technical, wire::kTechnicalDetailMaxChars)}};
}

// run.input_thread must be set, as it is dereferenced unchecked; both callers come after
// start_input_worker has succeeded. The stop is requested before the join, which would otherwise
// wait for a worker nobody had told to end. The limits bound the wait, and its result is dropped
// because the start has already failed.
asio::awaitable<void> LiveHostingControl::end_input_of_failed_run(RunningHost& run) {
    host::input::request_input_stop(*run.input_control, *run.input_tx);
    auto joining =
        base::join_with_deadline(std::move(*run.input_thread), options_.limits.input_thread, options_.limits.join_poll);
    run.input_thread.reset();
    (void)co_await std::move(joining);
}

asio::awaitable<base::Status<CommandError>> LiveHostingControl::start_event_thread(RunningHost& run, const RunWiring& wiring) {
    const asio::any_io_executor& ex = environment_.runtime;
    const std::shared_ptr<SharingCapture> capture = run.capture;
    const std::uint32_t generation = run.generation;
    // Capture state and internet registration to the event thread.
    spawn_watcher(run, ex, [&] { return forward_capture_status(capture->status(), run.events_tx); });
    spawn_watcher(run, ex, [&] { return forward_registration_status(run.host->registration, run.events_tx); });

    // The run and the handler's links hold the same flag, so a change made through one is seen by
    // the other.
    run.events_enabled = std::make_shared<std::atomic<bool>>(true);
    HostEventLinks links;
    links.generation = generation;
    links.events_enabled = run.events_enabled;
    // The links hold copies of the shared pointers and no reference to run, because run is moved
    // to the caller and then into slot_ while the handler keeps working.
    links.notify_input_session_end = [control = run.input_control, input = run.input_tx] {
        host::input::notify_input_session_end(*control, *input);
    };
    // The two flags have opposite senses: failed as true stores false in capture_available, which
    // the input worker also holds. refresh comes last, so it is called with both values already in
    // place.
    links.set_capture_failed = [capture_available = wiring.capture_available, block = wiring.block](bool failed) {
        capture_available->store(!failed);
        block->set_capture_failed(failed);
        block->refresh();
    };
    links.set_video_targets = [capture](VideoTargets targets) {
        capture->set_bitrate(targets.bitrate);
        capture->set_frame_rate(targets.fps);
    };
    auto self = weak_from_this();
    links.log = [self](const std::string& line) {
        if (auto s = self.lock()) s->log(line);
    };
    // The generation is captured by value, so a late report still names the run it came from, even
    // if another has started since.
    links.report_failure = [self, generation] {
        if (auto s = self.lock()) s->report_host_task_failure(generation, "olay işleme");
    };
    // The thread's body owns a share of both the handler and the queue, so they last as long as
    // the body does.
    auto handler = std::make_shared<HostEventHandler>(hosting_, std::move(links));
    std::string thread_error;
    run.event_thread = start_sharing_thread(
        "ryn-olay",
        [handler, queue = run.events_tx]() {
            handler->run(*queue);
            return false;
        },
        thread_error);
    if (run.event_thread) co_return base::ok;
    // The engine feeds the input worker, so it is shut down first and the worker is stopped after
    // it. Both must end here, because the caller drops the run and ends just the capture.
    for (auto& w : run.watchers) w->abort();
    auto shutting = host::shutdown_host(std::move(run.host));
    co_await std::move(shutting);
    auto ending = end_input_of_failed_run(run);
    co_await std::move(ending);
    co_return base::Err{internal_error(thread_error)};
}

void LiveHostingControl::announce_running(const RunningHost& run, const RunWiring& wiring, const EngineStart& engine) {
    // The address comes from the running host and not from the settings.
    const host::admission::SocketAddress bound = run.host->local_addr;
    const bool file_sharing = wiring.files != nullptr;
    hosting_->with_state([&](HostingState& s) {
        s.running = true;
        s.generation = run.generation;
        s.bound_addr = bound;
        s.pin_enabled = engine.pin_enabled;
        s.file_sharing = file_sharing;
        s.share_dir = file_sharing ? std::optional<std::string>(*wiring.files->share_root) : std::nullopt;
        s.notice = wiring.share_notice;
        s.session.reset();
        s.pending_consent.reset();
        s.capture.reset();
        s.input_notice.reset();
        s.consent_key.reset();
    });
    // File sharing is reported as it turned out: with the setting on but a folder that failed to
    // open, the row says kapalı. A missing access code reads yok instead.
    audit::audit_insert(*environment_.audit,
                 audit::AuditRowInput{"host_basladi", "host", std::nullopt, std::nullopt,
                               fmt::format("{} · erişim kodu {} · dosya paylaşımı {} · internetten erişim {}",
                                           base::host_port_text(bound), engine.pin_enabled ? "açık" : "yok",
                                           on_off(file_sharing), on_off(engine.rendezvous_on))});
}

}  // namespace ryn::app::hosting
