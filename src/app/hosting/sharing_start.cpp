// Starting sharing: the checks under the hosting lock, the capture job, and the runner that turns
// a settings copy and a running capture job into a running host with its threads, channels,
// shared folder and host configuration, or a clean failure.

#include <asio/co_spawn.hpp>

#include <fmt/format.h>

#include <filesystem>

#include "app/crash/fault_hook.hpp"
#include "app/hosting/capture_texts.hpp"
#include "app/hosting/consent_prompt.hpp"
#include "app/hosting/held_inputs.hpp"
#include "app/hosting/sharing_control.hpp"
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

template <class Body>
void spawn_watcher(RunningHost& run, const asio::any_io_executor& executor, Body body) {
    run.watchers.push_back(WatcherTask::start(executor, body()));
}

std::string on_off(bool on) { return on ? "açık" : "kapalı"; }

}  // namespace

CommandError SharingControl::internal_error(const std::string& failure) {
    log("iç hata: " + failure);
    return CommandError{"internal", kInternalMessage};
}

asio::awaitable<base::Result<HostState, CommandError>> SharingControl::start() {
    auto locking = lock();
    auto guard = co_await std::move(locking);
    if (!slot_) {
        auto starting = check_and_start();
        auto started = co_await std::move(starting);
        if (!started) co_return base::Err{std::move(started).error()};
    }
    co_return hosting_->snapshot();
}

asio::awaitable<base::Status<CommandError>> SharingControl::check_and_start() {
    // The program is ending: its runtime must run dry, so nothing new starts on it.
    if (shut_down_) co_return base::Err{internal_error("uygulama kapanırken paylaşım başlatılmadı")};
    hosting_->with_state([](HostingState& s) {
        s.starting = true;
        s.notice.reset();
    });
    hosting_->publish();

    std::optional<CommandError> error;
    std::optional<SharingSettings> copy;
    {
        std::lock_guard lock(state_.settings->mutex());
        const settings::Settings& s = state_.settings->settings();
        if (s.needs_review) {
            error = CommandError{"settings_review",
                                 "Ayar dosyası bozulduğu için ayarlar başlangıç değerlerine döndü. Paylaşımı açmadan önce "
                                 "Ayarlar'ı açın, erişim kodunu (PIN) ve diğer seçenekleri gözden geçirip kaydedin."};
        } else if (std::holds_alternative<settings::PinUnreadable>(s.pin)) {
            error = CommandError{"pin_unreadable",
                                 "Kayıtlı erişim kodu (PIN) bu kullanıcı hesabıyla okunamadı. Ayarlar'dan kodu yeniden "
                                 "belirleyin ya da kaldırın; sonra paylaşımı açın."};
        } else {
            copy = sharing_settings_from(s, state_.downloads_dir);
        }
    }

    std::optional<RunningHost> started;
    if (!error) {
        media::source::CaptureConfig config;
        config.source = media::source::MonitorSource{copy->monitor_index};
        const VideoTargets targets = idle_video_targets(copy->quality);
        config.fps = targets.fps;
        config.bitrate = targets.bitrate;
        config.hardware_encoder = true;
        auto starter = options_.start_capture ? options_.start_capture : machine_capture_starter();
        std::optional<base::Result<std::shared_ptr<SharingCapture>, media::source::CaptureFailure>> capture;
        std::string failure;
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
        if (!capture) {
            error = internal_error(failure.empty() ? "yakalama başlatılamadı" : failure);
        } else if (!*capture) {
            const media::source::CaptureFailure f = std::move(*capture).error();
            audit::audit_insert(*state_.audit, audit::AuditRowInput{"yakalama_hata", "host", std::nullopt, std::nullopt,
                                                      fmt::format("{}: {}", media::source::failure_kind_name(f.kind), f.message)});
            error = CommandError{"capture", std::string(capture_failure_message(f.kind))};
        } else {
            std::shared_ptr<SharingCapture> job = std::move(**capture);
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
    hosting_->publish();
    if (error) co_return base::Err{std::move(*error)};
    co_return base::Unit{};
}

asio::awaitable<base::Result<RunningHost, CommandError>> SharingControl::run_sharing(std::shared_ptr<SharingCapture> capture,
                                                                               SharingSettings settings) {
    const asio::any_io_executor& ex = environment_.runtime;
    RunningHost run;
    run.generation = state_.sharing_generation.fetch_add(1) + 1;
    run.capture = capture;
    const std::uint32_t generation = run.generation;

    auto capture_available = std::make_shared<std::atomic<bool>>(true);
    run.input_control = std::make_shared<InputControl>();
    auto input_status = host::session::InputStatusWatch::create(host::session::InputState{true, ""});
    auto block = std::make_shared<InputBlockState>(input_status);

    std::optional<std::string> monitor_name;
    {
        std::vector<std::optional<std::string>> names;
        if (options_.monitor_names) {
            names = options_.monitor_names();
        } else {
            for (const auto& m : media::pipeline::list_monitors()) {
                names.push_back(m.name.empty() ? std::nullopt : std::optional<std::string>(m.name));
            }
        }
        if (settings.monitor_index < names.size()) monitor_name = names[settings.monitor_index];
    }

    // The input worker.
    run.input_tx = std::make_shared<InputCommandQueue>(64);
    platform::input::InputBackend& backend = input_backend();
    {
        InputWorkerContext context;
        context.hosting = hosting_;
        context.block = block;
        context.commands = run.input_tx;
        context.capture_available = capture_available;
        context.control = run.input_control;
        context.backend = &backend;
        context.target = MonitorTarget{monitor_name};
        context.log = [self = weak_from_this()](const std::string& line) {
            if (auto s = self.lock()) s->log(line);
        };
        std::string thread_error;
        run.input_thread = SharingThread::start(
            "ryn-girdi", [context = std::move(context)]() mutable { return run_input_worker(std::move(context)); },
            thread_error);
        if (!run.input_thread) co_return base::Err{internal_error(thread_error)};
    }

    // Input batches from the engine to the worker.
    auto input_sink = std::make_shared<host::session::InputSink>(ex, 64);
    spawn_watcher(run, ex, [&] { return forward_input_batches(input_sink, run.input_tx); });

    // Host events from the engine to the event thread.
    run.events_tx = std::make_shared<HostingEventQueue>(256);
    auto engine_events = host::HostEventChannel::create(ex, 256);
    spawn_watcher(run, ex, [&] { return forward_host_events(engine_events, run.events_tx); });

    // The shared folder.
    std::shared_ptr<files::host::TransferRegistry> files;
    std::optional<std::string> share_notice;
    if (settings.file_sharing) {
        std::optional<std::string> reason;
        std::filesystem::path root;
        if (!settings.share_dir) {
            reason = "İndirilenler klasörü bulunamadı ve ayarlarda klasör seçilmemiş";
        } else {
            root = *settings.share_dir;
            if (settings.share_dir_chosen) {
                auto accepted = settings::validate_share_dir(root.string(), settings::share_dir_context(state_.data_dir));
                if (!accepted) {
                    reason = accepted.error().message;
                } else {
                    root = std::filesystem::path(*accepted);
                }
            }
        }
        std::error_code ec;
        if (!reason) {
            std::filesystem::create_directories(root, ec);
            if (ec) reason = ec.message();
        }
        const std::filesystem::path incoming = root / std::string(files::host::kIncomingFolderName);
        if (!reason) {
            std::filesystem::create_directories(incoming, ec);
            if (ec) reason = ec.message();
        }
        if (reason) {
            log(fmt::format("paylaşım klasörü açılamadı: {}", *reason));
            share_notice = kShareFolderNotice;
        } else {
            // The incoming folder is used in its resolved form; one that does not resolve to a
            // folder turns file sharing off without a log line.
            const auto resolved = std::filesystem::canonical(incoming, ec);
            if (ec || !std::filesystem::is_directory(resolved, ec) || ec) {
                share_notice = kShareFolderNotice;
            } else {
                auto file_events = std::make_shared<FileEventChannel>(ex, 256);
                files::host::TransferRegistry::Config config;
                config.share_dir = root.string();
                config.services = files::FileServices{blocking_executor(), base::real_task_clock(), files::statvfs_free_space, {}};
                config.events = file_event_sink(file_events);
                files = std::make_shared<files::host::TransferRegistry>(std::move(config));
                files->incoming_dir = resolved.string();
                if (!files->share_root) {
                    files.reset();
                    share_notice = kShareFolderNotice;
                } else {
                    spawn_watcher(run, ex, [&] { return forward_file_events(file_events, run.events_tx); });
                }
            }
        }
    }
    const bool file_sharing = files != nullptr;

    // The engine's configuration.
    host::HostConfig config;
    config.host_name = settings.host_name;
    config.pin_hash = settings.access_code_hash;
    if (settings.rendezvous.kind == rendezvous::RendezvousSetting::Kind::Configured) config.rendezvous = settings.rendezvous.config;
    config.consent_timeout = 60s;
    config.pin_lock_base = 60s;
    config.handshake_deadline = 10s;
    config.pin_failure_window = 60s;
    config.refusal_cooldown = 10s;
    config.unknown_device_window = 600s;
    const asio::ip::address_v4 listen_ip =
        settings.bind_addr ? asio::ip::address_v4(*settings.bind_addr) : asio::ip::address_v4::any();
    config.bind_addr = host::admission::SocketAddress(listen_ip, settings.port);
    config.denylist = settings.blocked;
    config.known_devices = settings.known;
    config.allowlist = settings.allowed;
    config.video = capture->video();
    config.input_tx = input_sink;
    config.files = files;
    config.events = engine_events;
    config.max_handshakes = 32;
    config.max_handshakes_per_address = 4;
    auto limiter = state_.current_limiter();
    config.limiter = limiter;
    config.input_status = input_status;
    config.pin_failure_threshold = 10;
    config.unknown_device_threshold = 5;
    if (options_.adjust_host_config) options_.adjust_host_config(config);
    const bool rendezvous_on = config.rendezvous.has_value();
    const bool pin_enabled = config.pin_hash.has_value();

    hosting_->with_state([&](HostingState& s) { s.generation = generation; });
    auto consent = std::make_shared<ConsentPrompt>(hosting_, 60, generation, file_sharing);

    auto starting = host::start_host(std::move(config), state_.identity, consent);
    auto engine = co_await std::move(starting);
    if (!engine) {
        const wire::TransportError failure = std::move(engine).error();
        for (auto& w : run.watchers) w->abort();
        request_input_stop(*run.input_control, *run.input_tx);
        auto joining = join_thread_with_deadline(std::move(*run.input_thread), options_.limits.input_thread,
                                                 options_.limits.join_poll);
        run.input_thread.reset();
        (void)co_await std::move(joining);
        std::string text;
        wire::describe_transport_error(failure, text);
        audit::audit_insert(*state_.audit, audit::AuditRowInput{"host_hata", "host", std::nullopt, std::nullopt, text});
        if (failure.kind() == wire::TransportErrorKind::Bind) {
            // The user reads what to do; the system's own cause goes with it as the technical
            // detail and into the log.
            const std::string technical = wire::transport_error_report(failure).technical;
            log("paylaşım açılamadı: " + technical);
            std::string message =
                settings.bind_addr
                    ? fmt::format("Paylaşım açılamadı: {} adresi artık bu bilgisayarda yok ya da {} numaralı "
                                  "bağlantı noktasını başka bir program kullanıyor. Ayarlar'dan paylaşım adresini "
                                  "ya da bağlantı noktasını değiştirin.",
                                  settings::ipv4_text(*settings.bind_addr), settings.port)
                    : fmt::format("Paylaşım açılamadı: {} numaralı bağlantı noktasını başka bir program kullanıyor. "
                                  "Ayarlar'dan başka bir bağlantı noktası seçin.",
                                  settings.port);
            co_return base::Err{CommandError{"bind", std::move(message),
                                             wire::sanitize_text(technical, wire::kTechnicalDetailMaxChars)}};
        }
        co_return base::Err{wire::transport_error_to_command_error(failure)};
    }
    run.host = std::move(*engine);

    // Capture state and internet registration to the event thread.
    spawn_watcher(run, ex, [&] { return forward_capture_status(capture->status(), run.events_tx); });
    spawn_watcher(run, ex, [&] { return forward_registration_status(run.host->registration, run.events_tx); });

    // The event thread.
    run.events_enabled = std::make_shared<std::atomic<bool>>(true);
    {
        HostEventLinks links;
        links.generation = generation;
        links.events_enabled = run.events_enabled;
        links.notify_input_session_end = [control = run.input_control, input = run.input_tx] {
            notify_input_session_end(*control, *input);
        };
        links.set_capture_failed = [capture_available, block](bool failed) {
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
        links.report_failure = [self, generation] {
            if (auto s = self.lock()) s->report_host_task_failure(generation, "olay işleme");
        };
        auto handler = std::make_shared<HostEventHandler>(hosting_, std::move(links));
        std::string thread_error;
        run.event_thread = SharingThread::start(
            "ryn-olay",
            [handler, queue = run.events_tx]() {
                handler->run(*queue);
                return false;
            },
            thread_error);
        if (!run.event_thread) {
            for (auto& w : run.watchers) w->abort();
            auto shutting = host::shutdown_host(std::move(run.host));
            co_await std::move(shutting);
            request_input_stop(*run.input_control, *run.input_tx);
            auto joining = join_thread_with_deadline(std::move(*run.input_thread), options_.limits.input_thread,
                                                     options_.limits.join_poll);
            run.input_thread.reset();
            (void)co_await std::move(joining);
            co_return base::Err{internal_error(thread_error)};
        }
    }

    // The listener's supervisor ends by itself.
    {
        auto watching = watch_host_end(run.host->shared->running(), run.host->shared, generation);
        asio::co_spawn(ex, std::move(watching), base::report_task_faults());
    }

    const host::admission::SocketAddress bound = run.host->local_addr;
    hosting_->with_state([&](HostingState& s) {
        s.running = true;
        s.generation = generation;
        s.bound_addr = bound;
        s.pin_enabled = pin_enabled;
        s.file_sharing = file_sharing;
        s.share_dir = file_sharing ? std::optional<std::string>(*files->share_root) : std::nullopt;
        s.notice = share_notice;
        s.session.reset();
        s.pending_consent.reset();
        s.capture.reset();
        s.input_notice.reset();
        s.consent_key.reset();
    });
    audit::audit_insert(*state_.audit,
                 audit::AuditRowInput{"host_basladi", "host", std::nullopt, std::nullopt,
                               fmt::format("{} · erişim kodu {} · dosya paylaşımı {} · internetten erişim {}",
                                           socket_address_text(bound), pin_enabled ? "açık" : "yok", on_off(file_sharing),
                                           on_off(rendezvous_on))});
    co_return run;
}

}  // namespace ryn::app::hosting
