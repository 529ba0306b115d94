/*
 * Places the pointer on a private X server and checks that the cursor source reports that position
 * and a readable image, and that it reports nothing without a server.
 */
#include "platform/cursor/cursor_source.hpp"

#include <gtest/gtest.h>

#include "testing/host/h264_decoder.hpp"
#include "testing/x11/x11_draw.hpp"
#include "testing/x11/x_required.hpp"

namespace ryn::platform::cursor {
namespace {

TEST(X11CursorSource, ReportsPositionAndImage) {
    std::string why;
    auto xvfb = ryn::testing::Xvfb::start(320, 240, &why);
    RYN_REQUIRE_X(xvfb != nullptr, why);
    ryn::testing::X11Client x(xvfb->display());
    ASSERT_TRUE(x.warp_pointer(100, 50));
    auto src = make_x11_cursor_source(xvfb->display());
    auto info = src->get_cursor_info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->x, 100);
    EXPECT_EQ(info->y, 50);
    ASSERT_TRUE(info->showing);
    auto img = src->read_image(info->handle);
    ASSERT_TRUE(img);
    EXPECT_GT(img->width, 0u);
    // Four bytes per pixel with no row padding.
    EXPECT_EQ(img->color.size(), std::size_t{img->width} * img->height * 4);
    // A handle other than the reported one must yield no image.
    EXPECT_FALSE(src->read_image(info->handle + 1000));
}

TEST(X11CursorSource, NoServerGivesNothing) {
    // Creation still returns a source here; the missing server shows at the first query.
    auto src = make_x11_cursor_source(":99998");
    EXPECT_FALSE(src->get_cursor_info());
}

}  // namespace
}  // namespace ryn::platform::cursor
