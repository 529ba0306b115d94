/*
 * Turns a command name and its JSON argument text into one reply. A lookup in a fixed table picks
 * the body, the text is parsed once and wiped, and the result travels in a Call together with
 * shared ownership of the state and the services. Synchronous bodies run on the caller's thread.
 * Asynchronous ones become a coroutine on the runtime whose completion handler delivers the reply,
 * so their Call must own what it uses. Argument faults come back as plain text, while failures of
 * the work come back as a CommandError, with stray exceptions mapped to the internal error.
 */
#include "app/commands/command_dispatcher.hpp"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include <array>
#include <set>
#include <exception>

#include <nlohmann/json.hpp>

#include "app/commands/command_arguments.hpp"
#include "app/commands/command_bodies.hpp"
#include "app/commands/file_commands.hpp"
#include "logs/text_log.hpp"
#include "app/commands/front_end_events.hpp"
#include "app/commands/input_events_json.hpp"
#include "app/commands/known_host_commands.hpp"
#include "app/commands/update_commands.hpp"
#include "app/shell/update_view.hpp"
#include "app/commands/viewer_commands.hpp"
#include "app/settings/settings_view.hpp"
#include "text/app_version.hpp"
#include "identity/fingerprint.hpp"
#include "identity/known_hosts.hpp"
#include "base/wipe.hpp"

namespace ryn::app::commands {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;


// For bodies whose success carries no value: a failed status hands its error on as the outcome,
// and success becomes the JSON text null.
shell::CommandOutcome status_reply(base::Status<wire::CommandError> st) {
    if (!st) return std::move(st).error();
    return null_reply();
}

// ---- synchronous bodies

shell::CommandOutcome app_exit(Call& c) {
    // The flag is raised before the exit is requested, so code that the request sets off already
    // reads exiting as true. Without a request_exit callback the flag is the sole effect.
    c.app->exiting.store(true);
    if (c.services->request_exit) c.services->request_exit();
    return null_reply();
}

// Merges two sources: the identity values are derived from the public key without the settings
// lock, and the names and the PIN flag come from the settings under it.
shell::CommandOutcome device_info(Call& c) {
    auto info = identity::IdentityInfo::from_public_key(c.app->identity.public_key());
    ordered_json j;
    j["device_id"] = info.device_id;
    j["fingerprint_display"] = info.fingerprint_display;
    j["fingerprint_hex"] = info.fingerprint_hex;
    {
        // settings() hands out a reference into shared data, so the lock has to cover the reads
        // below. The block ends before the JSON is dumped, which keeps the lock short.
        std::lock_guard lock(c.app->settings->mutex());
        const auto& s = c.app->settings->settings();
        j["host_name"] = s.host_name;
        j["viewer_name"] = s.viewer_name;
        // True for every alternative of the variant except PinNone; the PIN setting itself does
        // not go into the answer.
        j["pin_enabled"] = !std::holds_alternative<settings::PinNone>(s.pin);
    }
    j["version"] = text::kAppVersion;
    return json_reply(dump_json(j));
}

shell::CommandOutcome settings_get(Call& c) {
    // The view is built from a copy, so turning it into JSON does not work on the shared settings
    // object.
    settings::Settings copy = c.app->settings->copy();
    return json_reply(settings::write_settings_view_json(settings::make_settings_view(copy, c.app->downloads_dir)));
}

shell::CommandOutcome known_hosts(Call& c) {
    std::vector<identity::KnownHostView> views;
    {
        // The views are made while the lock is held because they read the live list; writing them
        // as JSON happens after its release.
        std::lock_guard lock(c.app->settings->mutex());
        views = identity::known_host_views(c.app->settings->settings().known_hosts);
    }
    return json_reply(identity::write_known_host_views_json(views));
}


shell::CommandOutcome viewer_cancel_connect(Call& c) {
    if (!c.services->viewer) return bool_reply(false);
    // The qualified name is needed: inside this unnamed namespace the plain name finds the table
    // body of the same name, which takes a Call, and hides the function meant here.
    return bool_reply(commands::viewer_cancel_connect(*c.services->viewer));
}

shell::CommandOutcome viewer_disconnect(Call& c) {
    if (!c.services->viewer) return bool_reply(false);
    return bool_reply(commands::viewer_disconnect(*c.services->viewer));
}

// Both keys are present in every answer. Without a viewer, connecting comes from the state's own
// flag and session stays null; with one, the viewer's answer replaces the flag.
shell::CommandOutcome viewer_status(Call& c) {
    ordered_json j;
    j["connecting"] = c.app->connecting.load();
    j["session"] = nullptr;
    if (auto& v = c.services->viewer) {
        j["connecting"] = v->attempt_running();
        if (auto info = v->current_session_info()) j["session"] = ordered_json::parse(write_viewer_session_info_json(*info));
    }
    return json_reply(dump_json(j));
}

// Answers null, not an error, when there is no viewer or the asked session is no longer the
// current one. A page asking for session 7 while 8 is running gets null and so cannot mix up the
// shapes of the two.
shell::CommandOutcome viewer_cursor_state(Call& c) {
    auto session_id = c.arguments().u64("sessionId");
    if (!session_id) return reject(session_id.error());
    auto& v = c.services->viewer;
    if (!v) return null_reply();
    // The session, its number and its shapes are read one after the other; the session read again
    // at the end shows that no other session took the slot in between.
    auto session = v->current_session();
    // Compared before the shapes are fetched; the check after the fetch then covers a change of
    // session during it.
    if (v->current_session_id() != *session_id) return null_reply();
    auto shapes = v->current_cursor_shapes();
    if (v->current_session() != session) return null_reply();
    ordered_json j;
    j["shapes"] = ordered_json::array();
    if (shapes)
        for (const auto& s : shapes->snapshot()) j["shapes"].push_back(ordered_json::parse(write_cursor_shape_json(s)));
    // Stays null when there is no session or its cursor holds no position yet, so the page can
    // receive shapes without a position.
    j["pos"] = nullptr;
    if (const auto p = session ? session->cursor.borrow() : std::nullopt)
        j["pos"] = ordered_json::parse(write_cursor_position_json(viewer::CursorPositionView{*session_id, p->x, p->y, p->shape, p->visible}));
    return json_reply(dump_json(j));
}

// ---- asynchronous bodies

asio::awaitable<shell::CommandOutcome> viewer_connect(Call c) {
    // The reader keeps a reference to c.args and a view of the name. Both stay valid across the
    // await because c is a by-value parameter and lives in the coroutine frame.
    auto args = c.arguments();
    auto target = args.text("target");
    if (!target) co_return reject(target.error());
    auto pin = args.optional_secret_text("pinCode");
    if (!pin) co_return reject(pin.error());
    auto accept = args.optional_text("acceptFingerprint");
    if (!accept) co_return reject(accept.error());
    // Checked after the arguments, so a malformed call gets its text rejection whether or not a
    // viewer exists.
    if (!c.services->viewer) co_return command_unavailable_error();
    auto r = co_await commands::viewer_connect(*c.services->viewer, std::move(*target), std::move(*pin), std::move(*accept));
    if (!r) co_return std::move(r).error();
    co_return json_reply(std::move(*r));
}

asio::awaitable<shell::CommandOutcome> viewer_poll_video(Call c) {
    // No viewer counts as no video: the page gets an empty byte answer instead of an error.
    if (!c.services->viewer) co_return shell::CommandBytes{};
    // Awaited into a named value first: g++ 12 frees the awaited vector's buffer while the braced
    // result still points at it when the await sits inside the aggregate's initialiser.
    auto bytes = co_await commands::viewer_poll_video(*c.services->viewer);
    co_return shell::CommandBytes{std::move(bytes)};
}

asio::awaitable<shell::CommandOutcome> viewer_request_keyframe(Call c) {
    if (!c.services->viewer) co_return null_reply();
    co_return status_reply(co_await commands::viewer_request_keyframe(*c.services->viewer));
}

asio::awaitable<shell::CommandOutcome> send_input_batch(Call c) {
    auto array = c.arguments().array("events");
    if (!array) co_return reject(array.error());
    // The whole batch is read before anything is sent, so one unreadable event rejects the call
    // and none of its events reach the viewer.
    auto events = read_input_events_json(**array, c.name, "events");
    if (!events) co_return reject(events.error());
    // An empty batch, or a missing viewer, is answered with null and without an await.
    if (events->empty() || !c.services->viewer) co_return null_reply();
    co_return status_reply(co_await commands::send_input_batch(*c.services->viewer, std::move(*events)));
}

// ---- update commands (their work runs off the runtime's threads)

shell::CommandOutcome update_state(Call& c) { return json_reply(shell::update_state_json(*c.app)); }

// An update answer holds either an error or finished JSON text; the text is passed on as it is,
// without another parse.
shell::CommandOutcome json_or_error(UpdateAnswer r) {
    if (auto* e = std::get_if<wire::CommandError>(&r)) return std::move(*e);
    return json_reply(std::move(std::get<std::string>(r)));
}

asio::awaitable<shell::CommandOutcome> update_check(Call c) {
    // Two levels of absence: a failed result means a value of the wrong type and rejects the call,
    // while an empty optional means the key was not given and counts as false.
    auto download = c.arguments().optional_boolean("download");
    if (!download) co_return reject(download.error());
    auto work = update_check_command(c.app, download->value_or(false), c.services->runtime);
    co_return json_or_error(co_await std::move(work));
}

asio::awaitable<shell::CommandOutcome> update_notes(Call c) {
    auto work = update_notes_command(c.app, c.services->runtime);
    co_return json_or_error(co_await std::move(work));
}

asio::awaitable<shell::CommandOutcome> update_install(Call c) {
    auto force = c.arguments().optional_boolean("force");
    if (!force) co_return reject(force.error());
    // request_exit is handed along so that the install can end the program itself; force counts as
    // false when absent.
    auto work = update_install_command(c.app, force->value_or(false), c.services->runtime, c.services->request_exit);
    co_return json_or_error(co_await std::move(work));
}

using SyncBody = shell::CommandOutcome (*)(Call&);
using AsyncBody = asio::awaitable<shell::CommandOutcome> (*)(Call);

// One row of the table. Just the pointer that belongs to kind is set, and dispatch calls it
// without a null check, so rows should be built through S and A, which keep the two in step.
struct Entry {
    std::string_view name;
    CommandKind kind;
    SyncBody sync = nullptr;
    AsyncBody async = nullptr;
};

constexpr Entry S(std::string_view n, SyncBody b) { return {n, CommandKind::sync, b, nullptr}; }
constexpr Entry A(std::string_view n, AsyncBody b) { return {n, CommandKind::async, nullptr, b}; }

// The size must equal the number of rows. More rows do not compile, but a size left too large adds
// value-initialised entries with an empty name and no body, which a call with an empty name would
// match. The names are literals, so views of them stay valid for the program's life.
const std::array<Entry, 35> kTable = {
    S("app_exit", app_exit),
    A("app_status", app_status_command),
    S("device_info", device_info),
    A("support_info", support_info_command),
    A("monitors", monitors_command),
    A("local_addresses", local_addresses_command),
    A("audit_tail", audit_tail_command),
    S("settings_get", settings_get),
    A("settings_set", settings_set_command),
    A("device_rule_set", device_rule_set_command),
    S("known_hosts", known_hosts),
    A("known_host_remove", known_host_remove_command),
    A("host_start", host_start_command),
    A("host_stop", host_stop_command),
    A("host_status", host_status_command),
    A("host_disconnect_session", host_disconnect_session_command),
    S("internet_status", internet_status_command),
    S("consent_respond", consent_respond_command),
    A("viewer_connect", viewer_connect),
    S("viewer_cancel_connect", viewer_cancel_connect),
    S("viewer_status", viewer_status),
    S("viewer_disconnect", viewer_disconnect),
    S("viewer_cursor_state", viewer_cursor_state),
    A("viewer_poll_video", viewer_poll_video),
    A("viewer_request_keyframe", viewer_request_keyframe),
    A("send_input_batch", send_input_batch),
    A("ft_list", ft_list_command),
    A("ft_download", ft_download_command),
    A("ft_upload", ft_upload_command),
    A("ft_cancel", ft_cancel_command),
    A("ft_pick_files", ft_pick_files_command),
    S("update_state", update_state),
    A("update_check", update_check),
    A("update_notes", update_notes),
    A("update_install", update_install),
};

// The pointer refers to the static table, so a detached task may keep it after dispatch has
// returned.
const Entry* find_entry(std::string_view name) {
    for (const auto& e : kTable)
        if (e.name == name) return &e;
    return nullptr;
}

// A command whose body must see repeated keys has to be named here, otherwise its duplicate_key
// stays empty.
bool refuses_duplicate_keys(std::string_view name) { return name == "settings_set"; }

// The argument text read once; the text itself wiped (it may hold an access code). For the
// commands whose records must refuse an object key given twice (nlohmann keeps the last one
// silently), the first key given twice anywhere in the text is noted on the way.
base::Result<json, std::string> parse_arguments(std::string_view name, std::string& text,
                                          std::optional<std::string>* duplicate = nullptr) {
    std::optional<std::string> first_duplicate;
    // One set for each open object, so the same key in two different objects is no duplicate.
    // {"a":{"x":1},"b":{"x":2}} passes, while {"a":1,"a":2} notes "a".
    std::vector<std::set<std::string>> keys;  // those of each object being read, innermost last
    const json::parser_callback_t note_duplicates = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) {
            keys.emplace_back();
        } else if (event == json::parse_event_t::object_end) {
            keys.pop_back();
        } else if (event == json::parse_event_t::key) {
            // A key event comes only between an object's start and its end, so the stack is not
            // empty here. A failed insert means the key was already seen in this object, and only
            // the first such key is kept.
            if (!keys.back().insert(parsed.get<std::string>()).second && !first_duplicate) {
                first_duplicate = parsed.get<std::string>();
            }
        }
        // Returning true keeps the parsed value; false would drop it from the result.
        return true;
    };
    const bool strict_keys = duplicate != nullptr && refuses_duplicate_keys(name);
    // The last argument turns parse exceptions off: bad text, an empty one included, yields a
    // discarded value that is tested below.
    json args = json::parse(text, strict_keys ? note_duplicates : nullptr, false);
    if (strict_keys && !args.is_discarded()) *duplicate = std::move(first_duplicate);
    // Placed ahead of the error returns, so the text is wiped whether or not it could be read.
    base::wipe(text.data(), text.size());
    if (args.is_discarded()) return base::Err{std::string(name) + " komutunun argümanları okunamadı"};
    // The text null becomes {} and each argument then counts as absent; a text such as [1] is
    // refused by the next check.
    if (args.is_null()) args = json::object();
    if (!args.is_object()) return base::Err{std::string(name) + " komutunun argümanları bir nesne değil"};
    return args;
}

}  // namespace

// The failure's own text goes to the log only; the page receives the fixed message.
wire::CommandError internal_error(std::string_view failure) {
    logs::log_line(logs::kAppLog, "iç hata: " + std::string(failure));
    return wire::CommandError{"internal", kInternalMessage};
}

std::optional<CommandKind> command_kind(std::string_view name) {
    if (auto* e = find_entry(name)) return e->kind;
    return std::nullopt;
}

wire::CommandError command_unavailable_error() {
    return wire::CommandError{"unavailable", "Bu işlem bu sürümde henüz kullanılamıyor."};
}

std::string missing_state_text(std::string_view command) {
    return std::string(command) + " komutu çalıştırılamadı: uygulama durumu hazır değil";
}

// The services are held by shared pointer because each call takes its own reference, so a detached
// task can outlive the dispatcher.
CommandDispatcher::CommandDispatcher(CommandServices services)
    : services_(std::make_shared<CommandServices>(std::move(services))) {}

// False means the name is unknown and reply was not called. True means the call was taken on: a
// synchronous command has already replied, an asynchronous one replies from its completion
// handler, also when the state is missing or the arguments are bad.
bool CommandDispatcher::dispatch(const std::shared_ptr<shell::AppState>& state, const std::string& name, std::string args_json,
                                 shell::CommandReply reply) {
    const Entry* entry = find_entry(name);
    if (!entry) {
        base::wipe(args_json.data(), args_json.size());
        return false;
    }
    if (entry->kind == CommandKind::sync) {
        if (!state) {
            base::wipe(args_json.data(), args_json.size());
            reply(reject(missing_state_text(entry->name)));
            return true;
        }
        auto args = parse_arguments(entry->name, args_json);
        if (!args) {
            reply(reject(args.error()));
            return true;
        }
        Call call{state, services_, entry->name, std::move(*args), std::nullopt};
        shell::CommandOutcome outcome;
        // Keeps a throwing body from unwinding into the caller, which would then get no reply. The
        // log line has a fixed text here, unlike the asynchronous path, which logs the exception's
        // own.
        try {
            outcome = entry->sync(call);
        } catch (const std::exception&) {
            outcome = internal_error("eşzamanlı komut başarısız oldu");
        }
        reply(std::move(outcome));
        return true;
    }
    // The lambda captures nothing and takes everything as by-value parameters. Those are moved
    // into the coroutine frame, whereas captures would die with the lambda object when dispatch
    // returns.
    auto task = [](std::shared_ptr<shell::AppState> app, std::shared_ptr<CommandServices> services, const Entry* e,
                   std::string text) -> asio::awaitable<shell::CommandOutcome> {
        if (!app) co_return reject(missing_state_text(e->name));
        std::optional<std::string> duplicate;
        auto args = parse_arguments(e->name, text, &duplicate);
        if (!args) co_return reject(args.error());
        // The name comes from the table entry, not from dispatch's parameter, since Call holds
        // only a view and the caller's string may be gone by the time the body runs.
        Call call{std::move(app), std::move(services), e->name, std::move(*args), std::move(duplicate)};
        auto body = e->async(std::move(call));
        co_return co_await std::move(body);
    };
    auto body = task(state, services_, entry, std::move(args_json));
    // Each command body on a strand of its own: the parts of a race inside it (an answer against
    // its deadline) then take turns instead of running on two of the runtime's threads at once.
    asio::co_spawn(asio::make_strand(services_->runtime), std::move(body),
                   [reply = std::move(reply)](std::exception_ptr e, shell::CommandOutcome outcome) {
                       // Set when the body threw; the outcome passed along is then just a default
                       // value and is replaced. The preset text remains for exceptions not derived
                       // from std::exception.
                       if (e) {
                           std::string what = "komut görevi tamamlanmadı";
                           try {
                               std::rethrow_exception(e);
                           } catch (const std::exception& x) {
                               what = x.what();
                           } catch (...) {
                           }
                           outcome = internal_error(what);
                       }
                       reply(std::move(outcome));
                   });
    return true;
}

}  // namespace ryn::app::commands
