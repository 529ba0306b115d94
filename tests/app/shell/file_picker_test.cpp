/*
 * Checks pick_files with a dialog passed in as a function, so no real window opens. The table
 * covers what comes back for each outcome, and the second test opens a pick from inside another to
 * check that only one dialog is open at a time.
 */
#include <gtest/gtest.h>

#include "app/shell/file_picker.hpp"
#include "testing/process/isolated_data_home.hpp"
#include "testing/x11/fake_desktop_shell.hpp"

namespace {

using namespace ryn::app::shell;
using ryn::platform::desktop::OpenFilesOutcome;

TEST(FilePicker, Outcomes) {
    struct Case {
        const char* name;
        OpenFilesOutcome outcome;
        std::string kind;  // empty: the paths come back
    };
    // One more than the limit: 200 paths are accepted, and 201 are refused as a whole rather than
    // cut short.
    std::vector<std::string> many(201, "/tmp/a");
    const std::vector<Case> cases = {
        {"cancelled", {false, "", {}}, ""},
        {"one file", {false, "", {"/home/a/bir.txt"}}, ""},
        {"two in order", {false, "", {"/home/a/b.txt", "/home/a/a.txt"}}, ""},
        {"exactly 200", {false, "", std::vector<std::string>(200, "/tmp/a")}, ""},
        {"201", {false, "", many}, "invalid"},
        {"dialog fails", {true, "pencere oluşturulamadı", {}}, "dialog"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ryn::testing::FakeDesktopShell shell;
        std::string title;
        auto r = pick_files(shell, [&](void*, const std::string& t) {
            title = t;
            return c.outcome;
        });
        EXPECT_EQ(title, "Gönderilecek dosyaları seçin");
        if (c.kind.empty()) {
            ASSERT_TRUE(r);
            // The order of the dialog is kept, so b.txt stays before a.txt. A cancelled dialog is
            // a success with an empty list, not an error.
            EXPECT_EQ(*r, c.outcome.paths);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, c.kind);
        }
    }
}

TEST(FilePicker, OneDialogAtATime) {
    ryn::testing::FakeDesktopShell shell;
    // Filled from inside the outer dialog; if that function never ran, the optional stays empty
    // and the check below fails instead of reading a missing result.
    std::optional<ryn::base::Result<std::vector<std::string>, ryn::wire::CommandError>> inner;
    auto outer = pick_files(shell, [&](void*, const std::string&) {
        // While the first dialog is open, a second pick is refused at once.
        inner.emplace(pick_files(shell, [](void*, const std::string&) { return OpenFilesOutcome{}; }));
        // The refused inner pick must not disturb the outer one, which still returns its path.
        return OpenFilesOutcome{false, "", {"/x"}};
    });
    ASSERT_TRUE(outer);
    ASSERT_TRUE(inner && !*inner);
    EXPECT_EQ((*inner).error().kind, "busy");
    EXPECT_EQ((*inner).error().message, "Dosya seçme penceresi zaten açık.");
    // After it closed, a new dialog opens again.
    EXPECT_TRUE(pick_files(shell, [](void*, const std::string&) { return OpenFilesOutcome{}; }));
}

}  // namespace
