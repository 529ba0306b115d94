#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/desktop/drop_tracker.hpp"

namespace {

using ryn::platform::desktop::DropTracker;
using Paths = std::vector<std::string>;

int a_context;  // the address a freed drag context leaves for the next drag to reuse
const void* const kSame = &a_context;

// A file drag that is cancelled (it leaves and the loop turns without a drop), then a drag of text
// whose context has the same address: dropping the text must not drop the first drag's files,
// whether the text drag's address data comes empty or not at all.
TEST(DropTracker, ACancelledFileDragLeavesNothingForALaterDragAtTheSameAddress) {
    for (const bool text_sends_uri_list : {false, true}) {
        SCOPED_TRACE(text_sends_uri_list);
        DropTracker t;
        t.motion(kSame);
        EXPECT_FALSE(t.data(kSame, {"/tmp/gizli.pdf"}));
        t.settled(t.left(kSame));

        t.motion(kSame);
        if (text_sends_uri_list) {
            EXPECT_FALSE(t.data(kSame, {}));
        }
        EXPECT_FALSE(t.dropped(kSame, 10, 20));
        // Nor may a late answer of anything but this drag's own data bring them back.
        t.motion(kSame);
        EXPECT_FALSE(t.dropped(kSame, 1, 1));
    }
}

// The orders a real drop comes in: data during the motion or only after the drop, and the leave
// the toolkit sends right before a drop.
TEST(DropTracker, ADropCarriesItsOwnDragsPathsWhicheverComesFirst) {
    {
        DropTracker t;
        t.motion(kSame);
        EXPECT_FALSE(t.data(kSame, {"/tmp/a", "/tmp/b"}));
        const auto token = t.left(kSame);
        auto drop = t.dropped(kSame, 30, 40);
        t.settled(token);
        ASSERT_TRUE(drop);
        EXPECT_EQ(drop->paths, (Paths{"/tmp/a", "/tmp/b"}));
        EXPECT_EQ(drop->x, 30);
        EXPECT_EQ(drop->y, 40);
    }
    {
        DropTracker t;
        t.motion(kSame);
        EXPECT_FALSE(t.dropped(kSame, 5, 6));
        auto drop = t.data(kSame, {"/tmp/c"});
        ASSERT_TRUE(drop);
        EXPECT_EQ(drop->paths, Paths{"/tmp/c"});
        // Used once: the same data again is no second drop.
        EXPECT_FALSE(t.data(kSame, {"/tmp/c"}));
    }
}

// Data that fails after the drop ends that drop with nothing, and the next drag at the same
// address starts clean.
TEST(DropTracker, FailedDataEndsTheDrop) {
    DropTracker t;
    t.motion(kSame);
    EXPECT_FALSE(t.dropped(kSame, 1, 2));
    EXPECT_FALSE(t.data(kSame, {}));
    t.motion(kSame);
    EXPECT_FALSE(t.dropped(kSame, 3, 4));
    auto drop = t.data(kSame, {"/tmp/d"});
    ASSERT_TRUE(drop);
    EXPECT_EQ(drop->paths, Paths{"/tmp/d"});
    EXPECT_EQ(drop->x, 3);
}

// The data a file drag asked for comes only after the drag is over: it left (and the loop turned
// without a drop), or it was dropped and its drop already completed. Such data begins no drag, so a
// later drag of text at the same address drops nothing of it.
TEST(DropTracker, DataForADragThatIsOverIsIgnored) {
    const struct {
        const char* how_it_ended;
        void (*end)(DropTracker&);
    } cases[] = {
        {"left", [](DropTracker& t) { t.settled(t.left(kSame)); }},
        {"dropped", [](DropTracker& t) { ASSERT_TRUE(t.dropped(kSame, 1, 1)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how_it_ended);
        DropTracker t;
        t.motion(kSame);
        EXPECT_FALSE(t.data(kSame, {"/tmp/ilk.pdf"}));
        c.end(t);
        EXPECT_FALSE(t.data(kSame, {"/tmp/gizli.pdf"}));

        t.motion(kSame);
        EXPECT_FALSE(t.dropped(kSame, 10, 20));
        EXPECT_FALSE(t.data(kSame, {}));
        // A drag after them all still drops its own files.
        t.motion(kSame);
        EXPECT_FALSE(t.data(kSame, {"/tmp/yeni.pdf"}));
        auto drop = t.dropped(kSame, 3, 4);
        ASSERT_TRUE(drop);
        EXPECT_EQ(drop->paths, Paths{"/tmp/yeni.pdf"});
    }
}

// Data for another drag than the one under way (a late answer of an earlier context) neither
// replaces nor completes the current drag's.
TEST(DropTracker, DataForAnotherDragLeavesTheCurrentOneAlone) {
    int other_context;
    DropTracker t;
    t.motion(kSame);
    EXPECT_FALSE(t.data(kSame, {"/tmp/a"}));
    EXPECT_FALSE(t.data(&other_context, {"/tmp/b"}));
    auto drop = t.dropped(kSame, 1, 2);
    ASSERT_TRUE(drop);
    EXPECT_EQ(drop->paths, Paths{"/tmp/a"});
}

}  // namespace
