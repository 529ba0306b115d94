// Cursor sampling over a scripted cursor, and the no-signal state over a capture that delivers
// nothing.

#include <gtest/gtest.h>

#include "testing/eventually.hpp"
#include "testing/host/pipeline_fixtures.hpp"

namespace ryn::media::pipeline {
namespace {

using namespace std::chrono_literals;
using ryn::testing::eventually;
namespace pcur = platform::cursor;

// Stands in for the system cursor. `read_image` ignores the handle and counts a read even when
// there is no image to give, so `reads` shows how often the sampler asked, failures included.
class ScriptedCursor final : public pcur::CursorSource {
public:
    std::mutex m;
    std::optional<pcur::CursorInfo> info;
    std::optional<pcur::CursorImage> image;
    int reads = 0;
    std::optional<pcur::CursorInfo> get_cursor_info() override {
        std::lock_guard l(m);
        return info;
    }
    std::optional<pcur::CursorImage> read_image(std::uint64_t) override {
        std::lock_guard l(m);
        ++reads;
        return image;
    }
};

// A monochrome cursor stacks two masks in one bitmap, so 64 rows describe a cursor 32 rows high.
// Only the upper half, the AND mask, is set here; the XOR half stays zero.
pcur::CursorImage mono_ibeam() {
    pcur::CursorImage img;
    img.width = 32;
    img.height = 64;
    img.monochrome = true;
    img.color.assign(32 * 64 * 4, 0);
    for (std::size_t i = 0; i < 32 * 32; ++i) img.color[i * 4] = 255;  // AND mask all set: transparent
    // Deliberately outside the 32 pixel width: the sampled shape is expected to hold it at the
    // last column, 31.
    img.hot_x = 40;
    img.hot_y = 3;
    return img;
}

struct CursorRig {
    std::shared_ptr<ryn::testing::FakeBackend> backend = std::make_shared<ryn::testing::FakeBackend>();
    std::shared_ptr<ScriptedCursor> cursor = std::make_shared<ScriptedCursor>();
    testing::TestClock clock;
    std::shared_ptr<CaptureHandle> handle;
    CursorRig() {
        // The monitors lie side by side: "A" covers x 0 to 99 and "B" x 100 to 299. A cursor at x
        // = 100 is therefore the first column of "B", and one at x = 99 is already off the
        // captured monitor.
        backend->set_monitors({{"A", 0, 0, 100, 100, false}, {"B", 100, 0, 200, 100, true}});
        CapturePlatform p = testing::pattern_platform();
        p.capture = backend;
        p.cursor = cursor;
        p.now = clock.fn();
        source::CaptureConfig c;
        c.source = source::MonitorSource{0};  // the primary monitor "B"
        c.hardware_encoder = false;
        auto h = start_capture(c, p);
        EXPECT_TRUE(h.has_value());
        if (h) handle = *h;
    }
};

TEST(CursorSampling, PositionShapeAndCache) {
    CursorRig rig;
    ASSERT_TRUE(rig.handle);
    rig.cursor->image = mono_ibeam();
    rig.cursor->info = pcur::CursorInfo{true, 7, 100, 0};
    auto a = rig.handle->sample_cursor();
    ASSERT_TRUE(a && a->position && a->shape);
    // Positions are pixel centres as a fraction of the monitor: (100 - 100 + 0.5) / 200 across and
    // (0 + 0.5) / 100 down.
    EXPECT_FLOAT_EQ(a->position->x, 0.5f / 200);
    EXPECT_FLOAT_EQ(a->position->y, 0.5f / 100);
    EXPECT_EQ(a->shape->width, 32u);
    EXPECT_EQ(a->shape->height, 32u);
    EXPECT_EQ(a->shape->hot_x, 31u);
    EXPECT_TRUE(a->showing);

    rig.cursor->info = pcur::CursorInfo{true, 7, 299, 99};
    auto b = rig.handle->sample_cursor();
    ASSERT_TRUE(b && b->position);
    // The last column: 299 - 100 + 0.5 = 199.5, so the fraction stays below 1.
    EXPECT_FLOAT_EQ(b->position->x, 199.5f / 200);
    // The same pointer, not just an equal image: a viewer can tell by identity that the shape did
    // not change.
    EXPECT_EQ(b->shape.get(), a->shape.get());
    EXPECT_EQ(rig.cursor->reads, 1) << "the image of a handle is read once";

    rig.cursor->info = pcur::CursorInfo{true, 7, 99, 50};  // on the other monitor
    auto c = rig.handle->sample_cursor();
    EXPECT_FALSE(c->position);
    EXPECT_TRUE(c->showing);

    rig.cursor->info = pcur::CursorInfo{false, 0, 150, 50};  // hidden
    auto d = rig.handle->sample_cursor();
    EXPECT_FALSE(d->showing);
    // Hidden and off the monitor are separate answers: a hidden cursor at 150, 50 still has a
    // position on "B".
    EXPECT_TRUE(d->position);
    EXPECT_EQ(d->shape.get(), a->shape.get()) << "the last image stays";

    rig.cursor->info.reset();  // the system cannot say
    auto e = rig.handle->sample_cursor();
    EXPECT_FALSE(e->showing);
    EXPECT_FALSE(e->position);
    EXPECT_TRUE(e->shape);

    // The monitor moves: seen again after at most a second.
    rig.backend->set_monitors({{"B", 300, 0, 200, 100, true}});
    // x = 300 is just outside the old rectangle of "B" and the first column of the new one. The
    // position therefore stays empty until the test clock has moved a second and the monitor list
    // is read again.
    rig.cursor->info = pcur::CursorInfo{true, 7, 300, 0};
    EXPECT_FALSE(rig.handle->sample_cursor()->position);
    rig.clock.advance(1s);
    EXPECT_TRUE(rig.handle->sample_cursor()->position);
}

TEST(CursorSampling, UnreadableImageIsNotRetriedForTheSameHandle) {
    CursorRig rig;
    ASSERT_TRUE(rig.handle);
    rig.cursor->info = pcur::CursorInfo{true, 9, 150, 50};
    // The rig's cursor has no image, so the read fails. The failure is remembered for handle 9,
    // and the second sample must not ask again.
    EXPECT_FALSE(rig.handle->sample_cursor()->shape);
    EXPECT_FALSE(rig.handle->sample_cursor()->shape);
    EXPECT_EQ(rig.cursor->reads, 1);
}

TEST(NoSignal, PublishedWhenNoFrameArrivesAfterBuild) {
    auto backend = std::make_shared<ryn::testing::FakeBackend>();
    backend->frame_period = 0ms;  // the screen never delivers a picture
    testing::TestClock clock;
    CapturePlatform p = testing::pattern_platform();
    p.capture = backend;
    p.now = clock.fn();
    source::CaptureConfig c;
    c.source = source::MonitorSource{0};
    c.hardware_encoder = false;
    auto h = start_capture(c, p);
    ASSERT_TRUE(h.has_value());
    auto state = (*h)->subscribe_state();
    // The receiver is unused but has to stay alive: without a subscriber the loop goes idle and
    // would not wait for a picture.
    auto rx = (*h)->subscribe();
    // The clock is moved only once the start has been seen. Moved earlier, the four seconds could
    // pass before the loop begins to count them.
    ASSERT_TRUE(testing::eventually([&] { return state.borrow().kind == source::CaptureState::Kind::Starting; }));
    clock.advance(4s);
    EXPECT_TRUE(testing::eventually([&] { return state.borrow().kind == source::CaptureState::Kind::NoSignal; }));
}

}  // namespace
}  // namespace ryn::media::pipeline
