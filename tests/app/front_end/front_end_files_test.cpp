/*
 * Compares the front end embedded in the program with the built folder it came from. Files are
 * looked up by their path relative to that folder, and the tests check the lookup, the list of
 * entries and the file source made for the shell against each other. The built folder must still
 * be on disk when the tests run.
 */
#include "app/front_end/front_end_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace ryn::app::front_end {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line endings as they are, which the byte for byte comparison needs.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FrontEndFiles, ThePageItsScriptStyleAndFontsAreEmbedded) {
    // Stops the test here, because the next line reads the page without checking that it was
    // found.
    ASSERT_TRUE(front_end_embedded()) << "frontend/dist was not built before the program";
    const std::string html(*front_end_file("index.html"));
    EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos);
    EXPECT_NE(html.find("Content-Security-Policy"), std::string::npos);
    auto script = front_end_file("app.js");
    ASSERT_TRUE(script.has_value());
    // A floor that catches an empty or stub script, not an expected size.
    EXPECT_GT(script->size(), 1000u);
    auto style = front_end_file("app.css");
    ASSERT_TRUE(style.has_value());
    EXPECT_NE(style->find("fonts/"), std::string::npos);
    bool font = false;
    for (const auto& e : front_end_entries()) font = font || std::string_view(e.path).starts_with("fonts/");
    EXPECT_TRUE(font) << "no font below fonts/";
}

// Every file of the built folder is carried byte for byte, under its "/"-separated path, and
// nothing else is.
TEST(FrontEndFiles, EveryBuiltFileIsEmbeddedUnchanged) {
    const fs::path dist(RYN_FRONT_END_DIST);
    ASSERT_TRUE(fs::exists(dist / "index.html")) << dist;
    std::set<std::string> on_disk;
    for (const auto& f : fs::recursive_directory_iterator(dist)) {
        if (!f.is_regular_file()) continue;
        // For a file in a subfolder this gives a path like "fonts/name", with "/" on any system,
        // which is the form of the embedded keys.
        const std::string rel = f.path().lexically_relative(dist).generic_string();
        on_disk.insert(rel);
        auto bytes = front_end_file(rel);
        ASSERT_TRUE(bytes.has_value()) << rel;
        EXPECT_TRUE(*bytes == read_all(f.path())) << rel << " differs from the built file";
    }
    std::set<std::string> embedded;
    for (const auto& e : front_end_entries()) embedded.insert(e.path);
    // The loop above finds files missing from the program. Comparing the sets also finds entries
    // that are no longer in the folder.
    EXPECT_EQ(embedded, on_disk);
}

// Lookup is by exact key: a leading "/", "./", other letter case or a trailing "/" is not tidied
// up and finds nothing.
TEST(FrontEndFiles, UnknownAndEscapingPathsFindNothing) {
    for (const char* p : {"", "/", "/index.html", "nope.js", "../index.html", "dist/index.html", "index.html/",
                          "APP.JS", "./app.js"}) {
        EXPECT_FALSE(front_end_file(p).has_value()) << p;
    }
}

TEST(FrontEndFiles, TheShellsFileSourceServesTheSameBytes) {
    const auto files = embedded_page_files();
    auto page = files("index.html");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(*page, std::string(*front_end_file("index.html")));
    EXPECT_FALSE(files("missing.css").has_value());
}

}  // namespace
}  // namespace ryn::app::front_end
