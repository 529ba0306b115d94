/*
 * Checks the lookup of the front-end files built into the program and the security policy that
 * goes with the page. The page, script and style are fetched by path and checked for type and
 * content, paths that match no file must give nothing, and the policy text is searched for its
 * directives.
 */
#include "app/page/page_files.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ryn::app {
namespace {

TEST(PageFiles, ServesThePageWithItsScriptStyleAndFonts) {
    auto index = page_file("/");
    ASSERT_TRUE(index.has_value()) << "frontend/dist was not built before the program";
    EXPECT_EQ(index->path, "index.html");
    EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
    const std::string html(index->bytes.begin(), index->bytes.end());
    EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos);
    EXPECT_NE(html.find("Content-Security-Policy"), std::string::npos);

    // Looked up without a leading slash, while the style below has one: both forms are accepted.
    auto script = page_file("app.js");
    ASSERT_TRUE(script.has_value());
    EXPECT_EQ(script->content_type, "text/javascript; charset=utf-8");
    EXPECT_GT(script->bytes.size(), 1000u);
    auto style = page_file("/app.css");
    ASSERT_TRUE(style.has_value());
    EXPECT_EQ(style->content_type, "text/css; charset=utf-8");
    const std::string css(style->bytes.begin(), style->bytes.end());
    EXPECT_NE(css.find("fonts/"), std::string::npos);
}

TEST(PageFiles, UnknownAndEscapingPathsFindNothing) {
    // Names match whole and by case: a folder in front, a slash behind or capitals all miss.
    for (const char* p : {"nope.js", "../index.html", "dist/index.html", "index.html/", "APP.JS"}) {
        EXPECT_FALSE(page_file(p).has_value()) << p;
    }
}

TEST(PageFiles, PolicyAllowsOnlyOwnScripts) {
    const std::string policy(page_security_policy());
    EXPECT_NE(policy.find("script-src 'self'"), std::string::npos);
    // This one must be absent, unlike the directives around it.
    EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
    EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos);
}

}  // namespace
}  // namespace ryn::app
