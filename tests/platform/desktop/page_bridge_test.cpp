/*
 * Runs a real page in the GTK shell on a private X server and drives the bridge in both
 * directions. The page's script invokes commands, and the handler records each one's arguments and
 * answers, refuses or pushes an event. The page reports what came back through further commands,
 * so the checks after run() see both sides. The loop ends when the last of these reports is in, or
 * at a timeout.
 */
#include <gtest/gtest.h>

#include <glib.h>

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/desktop/desktop_shell.hpp"
#include "testing/x11/desktop_leak_suppressions.hpp"
#include "testing/x11/x_session.hpp"

namespace {

using namespace ryn::platform::desktop;

// The page's commands reach the handler with their arguments, answers and refusals come back to
// the page's promises, pushed events reach its listeners, and the page cannot navigate away.
TEST(PageBridge, CommandsAnswersEventsAndNoNavigationUnderXvfb) {
    ryn::testing::XSession x(false, false);
    RYN_REQUIRE_X(x.ok(), "Xvfb did not start");
    ::setenv("DISPLAY", x.display().c_str(), 1);
    std::string error;
    auto shell = make_gtk_desktop_shell("köprü", error);
    ASSERT_TRUE(shell) << error;

    std::map<std::string, std::string> got;
    DesktopShell* s = shell.get();
    shell->set_command_handler([&](const std::string& name, const std::string& args, CommandAnswer answer) {
        got[name] = args;
        if (name == "yanki") {
            // The arguments go back unchanged as the answer, so "bitti" later carries them wrapped
            // in "deger".
            answer(CommandResponse{true, args, false});
            s->emit_event("ryn://deneme", R"({"n":5})");
        } else if (name == "reddet") {
            answer(CommandResponse{false, R"({"kind":"invalid","message":"olmaz"})", false});
        } else {
            answer(CommandResponse{true, "", false});
        }
        // The four reports may arrive in any order, so each command checks for the full set.
        // "yanki" and "reddet" need no check, since "bitti" and "reddedildi" can only follow their
        // answers.
        if (got.count("bitti") && got.count("reddedildi") && got.count("olay") && got.count("hala-burada")) s->quit(0);
    });
    shell->load_page(R"(<!doctype html><html><body><script>
ryn.listen("ryn://deneme", d => ryn.invoke("olay", d));
ryn.invoke("yanki", {"a": 1, "metin": "ş\"x"}).then(v => ryn.invoke("bitti", {"deger": v}));
ryn.invoke("reddet").catch(e => ryn.invoke("reddedildi", e));
location.href = "file:///etc/hostname";
setTimeout(() => ryn.invoke("hala-burada", {"adres": location.href}), 500);
</script></body></html>)");
    // If a report never comes, the loop ends with 2 instead of hanging, and the check on run()
    // fails.
    g_timeout_add_seconds(30, [](gpointer p) -> gboolean {
        static_cast<DesktopShell*>(p)->quit(2);
        return G_SOURCE_REMOVE;
    }, s);
    EXPECT_EQ(shell->run(), 0) << "not every command arrived";

    using nlohmann::json;
    EXPECT_EQ(json::parse(got["yanki"]), json::parse(R"({"a":1,"metin":"ş\"x"})"));
    EXPECT_EQ(json::parse(got["bitti"]), json::parse(R"({"deger":{"a":1,"metin":"ş\"x"}})"));
    EXPECT_EQ(json::parse(got["reddedildi"]), json::parse(R"({"kind":"invalid","message":"olmaz"})"));
    // A command invoked without arguments reaches the handler as an empty object.
    EXPECT_EQ(json::parse(got["reddet"]), json::object());
    EXPECT_EQ(json::parse(got["olay"]), json::parse(R"({"n":5})"));
    // Read half a second after the script tried to go to a file address: the page is still running
    // and its address is unchanged.
    EXPECT_EQ(json::parse(got["hala-burada"])["adres"], "ryn://app/");
    shell.reset();
}

}  // namespace
