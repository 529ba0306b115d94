#include "media/encode/access_unit.hpp"

#include <gtest/gtest.h>

namespace ryn::media::encode {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes kSc4 = {0, 0, 0, 1};
const Bytes kSc3 = {0, 0, 1};
const Bytes kSps = {0x67, 0x64, 0x00, 0x1F};
const Bytes kPps = {0x68, 0xEE, 0x3C};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00};
const Bytes kSlice = {0x41, 0x9A, 0x02};

TEST(AnnexB, FullKeyFrameIsKeptAndCached) {
    ParameterSetCache cache;
    std::vector<AccessUnit> out;
    Bytes in = cat({kSc4, kSps, kSc4, kPps, kSc4, kIdr});
    to_annexb_access_unit(in, cache, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data, in);
    EXPECT_TRUE(out[0].key_frame);
    EXPECT_EQ(*cache.sps, kSps);  // four-byte start code's leading zero is not part of the unit before it
    EXPECT_EQ(*cache.pps, kPps);

    // A later IDR alone gets both sets in front.
    Bytes idr_only = cat({kSc4, kIdr});
    to_annexb_access_unit(idr_only, cache, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].data, cat({kSc4, kSps, kSc4, kPps, idr_only}));
    EXPECT_TRUE(out[1].key_frame);

    // Delta slices pass through.
    Bytes delta = cat({kSc3, kSlice});
    to_annexb_access_unit(delta, cache, out);
    EXPECT_EQ(out[2].data, delta);
    EXPECT_FALSE(out[2].key_frame);
}

TEST(AnnexB, IdrWithoutKnownSetsIsNotKey) {
    ParameterSetCache cache;
    std::vector<AccessUnit> out;
    Bytes in = cat({kSc3, kIdr});
    to_annexb_access_unit(in, cache, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data, in);
    EXPECT_FALSE(out[0].key_frame);
}

TEST(AnnexB, OwnSpsWithCachedPpsPutsSpsTwice) {
    ParameterSetCache cache;
    cache.pps = kPps;
    std::vector<AccessUnit> out;
    Bytes in = cat({kSc4, kSps, kSc4, kIdr});
    to_annexb_access_unit(in, cache, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data, cat({kSc4, kSps, kSc4, kPps, in}));
    EXPECT_TRUE(out[0].key_frame);
}

TEST(AnnexB, NoStartCodeOrEmptyGivesNothing) {
    ParameterSetCache cache;
    std::vector<AccessUnit> out;
    to_annexb_access_unit(Bytes{1, 2, 3, 0, 0, 2}, cache, out);
    to_annexb_access_unit(Bytes{}, cache, out);
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace ryn::media::encode
