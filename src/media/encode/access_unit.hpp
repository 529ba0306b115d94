#pragma once
// Turns one encoder output buffer into one Annex-B access unit and keeps the encoder's latest
// SPS and PPS, which are put in front of every IDR unit that lacks them so that each key frame
// decodes on its own.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ryn::media::encode {

// One access unit while the encoders collect their output (owned bytes).
struct AccessUnit {
    std::vector<std::uint8_t> data;
    bool key_frame = false;
};

struct ParameterSetCache {
    std::optional<std::vector<std::uint8_t>> sps;  // last NAL unit of type 7, without start code
    std::optional<std::vector<std::uint8_t>> pps;  // last NAL unit of type 8
};

// Appends at most one access unit to `out`. Data without a start code gives none; malformed data
// is never refused.
void to_annexb_access_unit(std::span<const std::uint8_t> data, ParameterSetCache& cache,
                           std::vector<AccessUnit>& out);

}  // namespace ryn::media::encode
