/*
 * Takes the program from its command line to its exit code. run() answers the text-only options,
 * hands a second launch to the running copy, builds the window, loads the application state and
 * starts an asio runtime on two threads. It then connects commands, events, the tray and the
 * updater, and the desktop loop takes over the main thread. Events for the page are posted to that
 * loop, while a command goes through the CommandTable and comes back through answer_page. After
 * the loop, the wind-down keeps a strict order, because running tasks still use the state, the
 * window and the runtime.
 */
#include "app/shell/run.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "base/gcc_false_alarm.hpp"
#include "app/crash/fault_hook.hpp"
#include "logs/text_log.hpp"
#include "logs/utc_time.hpp"
#include "app/shell/audit_state_report.hpp"
#include "app/shell/background_tasks.hpp"
#include "app/shell/exit_sequence.hpp"
#include "app/shell/log_facade.hpp"
#include "app/shell/placeholder_page.hpp"
#include "app/shell/startup.hpp"
#include "app/shell/status_report.hpp"
#include "app/shell/update_startup.hpp"
#include "app/shell/update_view.hpp"
#include "text/app_version.hpp"
#include "updater/updater_startup.hpp"
#include "app/shell/window_events.hpp"
#include "platform/desktop/desktop_shell.hpp"
#include "platform/desktop/message_box.hpp"
#include "platform/desktop/single_instance.hpp"
#include "platform/launcher/installer_launcher.hpp"
#include "platform/x11/display_check.hpp"

namespace ryn::app::shell {

namespace {

constexpr const char* kShellBuildFailed =
    "T-VANO başlatılamadı. Bilgisayarı yeniden başlatıp tekrar deneyin; sorun sürerse uygulamayı yeniden kurun.";

// Without a display, restarting or reinstalling changes nothing: the user is told what is missing.
std::string shell_failure_message(platform::x11::DisplayProblem problem, const std::string& display) {
    using platform::x11::DisplayProblem;
    // The general advice after the switch is for a display that answered or was not looked into,
    // where restarting or reinstalling may still help.
    switch (problem) {
    case DisplayProblem::not_set:
        return "T-VANO başlatılamadı: açık bir ekran (X11 masaüstü) bulunamadı, DISPLAY değişkeni boş. T-VANO'yu "
               "masaüstü oturumunuzun içinden açın; bir terminalden açıyorsanız DISPLAY değişkenine masaüstünün "
               "ekranını verin (ör. DISPLAY=:0).";
    case DisplayProblem::unreachable:
        return "T-VANO başlatılamadı: \"" + display +
               "\" ekranına bağlanılamadı (bu ekranda çalışan bir X sunucusu yok ya da bağlantıyı kabul etmedi). "
               "T-VANO'yu masaüstü oturumunuzun içinden açın ya da DISPLAY değişkenine bu oturumun ekranını verin.";
    case DisplayProblem::none: break;
    }
    return kShellBuildFailed;
}

// What `t-vano --help` prints.
std::string help_text() {
    return std::string("Kullanım: t-vano [SEÇENEK]\n") + text::kProductName + " " + text::kAppVersion +
           ": bu bilgisayarın ekranını paylaşır ya da başka bir bilgisayarın ekranına bağlanır.\n"
           "Seçeneksiz başlatıldığında T-VANO penceresi açılır (bir X11 masaüstü gerekir); program zaten açıksa "
           "penceresi öne gelir.\n"
           "\n"
           "Seçenekler:\n"
           "  --durum     sürümü, veri klasörünü ve cihaz numarasını yazar, çıkar\n"
           "  --help      bu yardımı yazar, çıkar\n"
           "  --version   programın adını ve sürümünü yazar, çıkar\n";
}

void print_text(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Prepares what the window shows on a thread with an 8 MiB stack (page building may recurse
// deeply once the front end is embedded). False when the thread cannot run.
bool prepare_page(std::string& page) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, 8u << 20);
    // The job lives in this stack frame and is filled by the other thread; that works because the
    // frame waits in pthread_join before it reads the result.
    struct Job {
        std::string page;
        bool ok = false;
    } job;
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            auto* j = static_cast<Job*>(p);
            crash::install_alt_signal_stack();
            // An exception that left a thread's start routine would end the process, so it becomes
            // ok = false and the caller reports the failure.
            try {
                j->page = placeholder_page();
                j->ok = true;
            } catch (...) {
                j->ok = false;
            }
            return nullptr;
        },
        &job);
    // The attributes are needed only for the creation itself, so they are released before the
    // result is checked and both outcomes free them.
    pthread_attr_destroy(&attr);
    if (rc != 0) return false;
    pthread_join(thread, nullptr);
    page = std::move(job.page);
    return job.ok;
}

constexpr const char* kInternalMessage = "Beklenmeyen bir sorun oluştu. Uygulamayı kapatıp yeniden açmayı deneyin.";

// The error record as the page receives it; absent details are left out.
std::string error_json(const wire::CommandError& e) {
    nlohmann::ordered_json o = {{"kind", e.kind}, {"message", e.message}};
    if (e.technical) o["technical"] = *e.technical;
    if (e.reason) o["reason"] = *e.reason;
    // The arguments ask for compact text, leave Turkish letters as UTF-8 instead of escaping them,
    // and replace invalid UTF-8 bytes where the default would throw.
    return o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The page's answer: the JSON value, the raw bytes of a binary reply, the error record, or a plain
// rejection as a JSON string.
void answer_page(const CommandTable& table, const platform::desktop::CommandAnswer& answer, CommandOutcome outcome) {
    // The outcome is this function's own copy, so the JSON can be moved out. In each response the
    // first flag tells success from failure, and the third is set just for the binary reply, whose
    // bytes travel in a std::string that may contain zeros.
    if (auto* j = std::get_if<CommandJson>(&outcome)) {
        answer(platform::desktop::CommandResponse{true, std::move(j->json), false});
    } else if (auto* b = std::get_if<CommandBytes>(&outcome)) {
        // g++ 12 at -O2 takes the moved variant's byte vector for unset (GCC bug 80635)
        RYN_GCC_FALSE_ALARM_BEGIN("-Wmaybe-uninitialized")
        answer(platform::desktop::CommandResponse{true, std::string(b->bytes.begin(), b->bytes.end()), true});
        RYN_GCC_FALSE_ALARM_END
    } else if (auto* e = std::get_if<wire::CommandError>(&outcome)) {
        answer(platform::desktop::CommandResponse{false, table.write_error(*e), false});
    } else {
        // Dumping a bare string adds the quotes and escapes, so the text yok reaches the page as
        // "yok" and parses as JSON like the other failures.
        answer(platform::desktop::CommandResponse{
            false,
            nlohmann::json(std::get<CommandRejection>(outcome).text)
                .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
            false});
    }
}

}  // namespace

std::string forwarded_launch_text(const std::string& running_display) {
    std::string text = "T-VANO bu kullanıcı için zaten çalışıyor; çalışan kopyadan penceresini öne getirmesi istendi";
    std::string shown;
    // The display name comes from the other copy and is printed to a terminal, so control
    // characters are dropped: ":0" followed by a line break gives "(ekran :0)". The cast matters
    // where char is signed, since UTF-8 bytes from 0x80 up would count as negative and be dropped
    // too. If nothing is left, the parentheses are omitted.
    for (char c : running_display) {
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) shown += c;
    }
    if (!shown.empty()) text += " (ekran " + shown + ")";
    return text + ".";
}

namespace {

std::string current_dir() {
    std::error_code ec;
    // The error_code form does not throw when the directory cannot be determined, for example
    // because it was deleted; the launch then carries an empty path.
    auto p = std::filesystem::current_path(ec);
    return ec ? std::string() : p.string();
}

}  // namespace

// The default for tables that do not override it; the same writer also serves the case where no
// table was supplied.
std::string CommandTable::write_error(const wire::CommandError& error) const { return error_json(error); }

void show_fatal_error(const std::string& message) {
    logs::log_line(logs::kAppLog, "açılış hatası: " + message);
    platform::desktop::show_error_box("T-VANO", message);
}

int run(int argc, char** argv, RunOptions options) {
    // Installed before anything else, so that a fault in the option handling or in start-up is
    // already covered.
    crash::install_fault_handlers();
    // The main thread carries the program's name, which is what ps, top and pgrep show for it.
    pthread_setname_np(pthread_self(), "t-vano");
    // The first known option wins, so "--help --version" prints only the help. Unknown arguments
    // are passed over here and travel on with the launch.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--durum") == 0) {
            print_status_report();
            return 0;
        }
        // Answered like the report: no window, no display, no log.
        if (std::strcmp(argv[i], "--help") == 0) {
            print_text(help_text());
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            print_text(std::string(text::kProductName) + " " + text::kAppVersion + "\n");
            return 0;
        }
    }
    install_program_log_sinks();

    // A second launch hands its arguments to the running copy and ends.
    std::unique_ptr<platform::desktop::InstanceGuard> guard;
    {
        std::string error;
        platform::desktop::ForwardedLaunch launch{std::vector<std::string>(argv, argv + argc), current_dir()};
        // Three outcomes end or continue the launch: a running copy that took it over gives 0, one
        // that could not be reached gives 1, and a missing instance folder is only logged. In that
        // last case the program starts without a guard, which is why later uses test it for null.
        if (auto folder = platform::desktop::instance_folder(error)) {
            auto claim = platform::desktop::InstanceClaim::claim(*folder, launch);
            if (!claim.primary) {
                // Whoever started this launch from a terminal learns what became of it.
                if (claim.forwarded) {
                    std::fprintf(stderr, "%s\n", forwarded_launch_text(claim.running_display).c_str());
                    return 0;
                }
                logs::log_line(logs::kAppLog, "tek kopya denetimi: " + claim.error);
                std::fprintf(stderr, "T-VANO bu kullanıcı için zaten çalışıyor, ancak çalışan kopyaya ulaşılamadı (%s).\n",
                             claim.error.c_str());
                return 1;
            }
            guard = std::move(claim.primary);
        } else {
            logs::log_line(logs::kAppLog, "tek kopya denetimi yapılamadı: " + error);
        }
    }

    std::string page;
    if (!prepare_page(page)) {
        std::fprintf(stderr, "T-VANO: pencere içeriği hazırlanamadı\n");
        return 101;
    }

    std::string shell_error;
    std::unique_ptr<platform::desktop::DesktopShell> shell = options.desktop ? options.desktop(shell_error)
                                                                   : platform::desktop::make_gtk_desktop_shell("T-VANO", shell_error);
    if (!shell) {
        logs::log_line(logs::kAppLog, "uygulama başlatılamadı: " + shell_error);
        // A test's own desktop never needs an X display, so only the window's failure is looked into.
        const auto problem = options.desktop ? platform::x11::DisplayProblem::none : platform::x11::check_display();
        show_fatal_error(shell_failure_message(problem, platform::x11::display_name()));
        // Not a normal end: whoever started the program must see that it did not run.
        return 1;
    }
    // Asking for index.html shows whether a front end is really there; a missing provider or an
    // empty answer falls back to the prepared page.
    if (options.front_end && options.front_end("index.html")) {
        shell->load_front_end(options.front_end);
    } else {
        shell->load_page(page);
    }

    StartupOutcome outcome = setup_app(StartupEnv::from_system());
    if (auto* fatal = std::get_if<StartupFatal>(&outcome)) {
        // The two branches differ in order and text: this one shows the box first and then logs a
        // separate line, while show_fatal_error logs the message before the box holds up the
        // thread.
        if (fatal->box_then_log) {
            platform::desktop::show_error_box("T-VANO", fatal->message);
            logs::log_line(logs::kAppLog, fatal->log_after_box);
        } else {
            show_fatal_error(fatal->message);
        }
        return 1;
    }
    std::shared_ptr<AppState> state = std::get<std::shared_ptr<AppState>>(outcome);
    // The hook runs before the runtime, the command table and the watcher exist, so they all start
    // with the state it has set up.
    if (options.wire_state) options.wire_state(*state);

    // The asynchronous runtime for background tasks and command bodies.
    asio::io_context runtime;
    // Without this guard, runtime.run() would return as soon as no handler was waiting, and the
    // workers could end before the first task was posted.
    auto work = asio::make_work_guard(runtime);
    std::vector<std::thread> workers;
    // Two threads serve one runtime, so two handlers may run at the same moment; what they share
    // needs its own locking.
    for (int i = 0; i < 2; ++i) {
        workers.emplace_back([&runtime] {
            // An alternate signal stack belongs to the thread that sets it, so each worker
            // installs its own.
            crash::install_alt_signal_stack();
            pthread_setname_np(pthread_self(), "ryn-calisma");
            crash::run_guarded_until_done([&] { runtime.run(); });
        });
    }

    // The callbacks below hold this plain pointer. It stays good because the shell is declared
    // before the runtime, the table and the watcher, and locals are destroyed in reverse order.
    platform::desktop::DesktopShell* shell_ptr = shell.get();
    std::shared_ptr<CommandTable> commands;
    if (options.commands) commands = options.commands(ShellServices{state, runtime.get_executor(), shell_ptr});
    install_audit_notifier(state, runtime.get_executor(), [shell_ptr](std::string_view name, std::string payload) {
        // The event goes out later on the desktop loop, when the viewed name may be gone, so the
        // task takes its own copy.
        shell_ptr->post([shell_ptr, name = std::string(name), payload = std::move(payload)] {
            shell_ptr->emit_event(name, payload);
        });
    });
    auto watcher = start_fault_watcher(runtime, state, [shell_ptr](const std::string& kind, const std::string& message) {
        nlohmann::ordered_json n = {{"tip", kind}, {"message", message}, {"karsi", nullptr}};
        shell_ptr->post([shell_ptr, text = n.dump()] { shell_ptr->emit_event("ryn://host-event", text); });
    });

    // The updater: its configuration, the listener that sends its state to the page, its start-up
    // work (the last installation's marker, the release notes, the background checks) and, after
    // an update made while sharing was on, sharing back 2 s later.
    auto updater_config = std::make_shared<updater::UpdaterConfig>();
    updater_config->data_folder = state->data_dir;
    updater_config->manifest_url = updater::build_manifest_url();
    updater_config->current_version = text::kAppVersion;
    updater_config->signing_keys = updater::build_signing_keys();
    updater_config->shared = std::make_shared<updater::UpdaterShared>(text::kAppVersion);
    updater_config->clock = updater::system_updater_clock();
    auto launcher_paths = platform::launcher::installed_launcher_paths();
    // An empty option keeps the program path of the installed launcher.
    if (!options.program_after_update.empty()) launcher_paths.program = options.program_after_update;
    updater_config->launcher = platform::launcher::make_pkexec_launcher(std::move(launcher_paths));
    state->updater = updater_config;
    // The listener holds the state weakly because the state owns the updater configuration, which
    // owns the object that stores this listener; a strong pointer would close the ring. It is set
    // before prepare_updater_at_startup so that state changes made there reach the page too.
    updater_config->shared->set_listener(
        [weak = std::weak_ptr<AppState>(state), shell_ptr](const updater::UpdateState& s) {
            auto app = weak.lock();
            if (!app) return;
            std::string payload = updater::write_update_state_json(update_state_view(*app, s));
            shell_ptr->post([shell_ptr, payload = std::move(payload)] { shell_ptr->emit_event("ryn://update-state", payload); });
        });
    updater::UpdaterStartup update = updater::prepare_updater_at_startup(*updater_config, audit::update_failure_recorder(state->audit));
    // Stays empty unless sharing is to be resumed, and the wind-down tests for that before calling
    // it.
    std::function<void()> cancel_resume;
    if (update.resume_sharing) {
        cancel_resume = start_resume_after_update(runtime, state, [shell_ptr](const std::string& tip, const std::string& message) {
            nlohmann::ordered_json n = {{"tip", tip}, {"message", message}, {"karsi", nullptr}};
            shell_ptr->post([shell_ptr, text = n.dump()] { shell_ptr->emit_event("ryn://host-event", text); });
        });
    }

    shell->set_callbacks(platform::desktop::DesktopCallbacks{
        [state, shell_ptr] { return handle_close_request(state.get(), *shell_ptr, std::chrono::steady_clock::now()); },
        [state, shell_ptr](const std::string& id) { on_tray_menu_event(state.get(), *shell_ptr, id); },
        [shell_ptr] { show_main_window(*shell_ptr); },
    });
    shell->set_command_handler([state, commands](const std::string& name, const std::string& args,
                                                 platform::desktop::CommandAnswer answer) {
        if (!commands) {
            answer(platform::desktop::CommandResponse{false, error_json(wire::CommandError{"internal", kInternalMessage}), false});
            return;
        }
        // The answer is copied into the reply, not moved, because an unknown name never calls the
        // reply and the original is used below. The reply also holds the table, which keeps it
        // alive for a command that answers late.
        const bool handled = commands->dispatch(state, name, args, [answer, commands](CommandOutcome outcome) {
            // g++ 12 at -O2 takes the moved variant's byte vector for unset (GCC bug 80635)
            RYN_GCC_FALSE_ALARM_BEGIN("-Wmaybe-uninitialized")
            answer_page(*commands, answer, std::move(outcome));
            RYN_GCC_FALSE_ALARM_END
        });
        if (!handled) {
            // An unknown command gets a plain JSON string instead of an error record, and this is
            // the one response here that sets the fourth flag.
            answer(platform::desktop::CommandResponse{
                false, nlohmann::json("komut bulunamadı: " + name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                false, true});
        }
    });
    if (guard) {
        // The listener's arguments and directory are ignored: a second launch just brings the
        // window forward, through the desktop loop.
        guard->listen(platform::x11::display_name(), [shell_ptr](platform::desktop::ForwardedLaunch) {
            shell_ptr->post([shell_ptr] { show_main_window(*shell_ptr); });
        });
    }
    build_tray_icon(*shell);

    // Blocks until the desktop loop ends. The exit sequence and commands->stop() come next, while
    // the workers still run, because commands that are finishing may need the runtime.
    const int code = shell->run();
    on_exit(state.get());
    if (commands) commands->stop();
    // The listener posts to the shell, so the guard is given up while the shell still exists.
    guard.reset();
    // Let the runtime run dry: every task is told to end and its last handler runs.
    watcher->stop();
    if (cancel_resume) cancel_resume();
    update.check_thread.reset();
    // Only now can runtime.run() return, once the remaining handlers are done; joining the workers
    // with the guard still in place would wait forever.
    work.reset();
    for (auto& w : workers) w.join();
    // Nothing may reach the window once it is gone.
    updater_config->shared->set_listener(nullptr);
    return code;
}

}  // namespace ryn::app::shell
