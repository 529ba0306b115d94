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

}  // namespace
