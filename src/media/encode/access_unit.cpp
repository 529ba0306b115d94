/*
 * Scans an H.264 buffer for start codes, remembers the parameter sets it meets and copies the
 * buffer into one access unit. The caller must pass the same cache for the whole stream, since an
 * IDR picture may rely on sets from earlier buffers.
 */
#include "media/encode/access_unit.hpp"

namespace ryn::media::encode {

void to_annexb_access_unit(std::span<const std::uint8_t> data, ParameterSetCache& cache,
                           std::vector<AccessUnit>& out) {
    if (data.empty()) return;
    const std::size_t n = data.size();
    bool found = false;
    bool idr = false;
    bool own_sps = false;
    bool own_pps = false;
    std::size_t nal_start = 0;
    bool open = false;

    auto finish = [&](std::size_t end) {
        if (!open || end <= nal_start) return;
        auto nal = data.subspan(nal_start, end - nal_start);
        // The low five bits of the first byte are the NAL unit type: 0x65 gives 5, an IDR slice.
        switch (nal[0] & 0x1F) {
            case 5: idr = true; break;
            case 7:
                cache.sps.emplace(nal.begin(), nal.end());
                own_sps = true;
                break;
            case 8:
                cache.pps.emplace(nal.begin(), nal.end());
                own_pps = true;
                break;
            default: break;
        }
    };

    std::size_t i = 0;
    while (i + 2 < n) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            found = true;
            std::size_t end = i;
            // A zero before the three-byte start code belongs to a four-byte one, so it is cut
            // from the NAL unit before it.
            if (open && i > 0 && data[i - 1] == 0 && i - 1 >= nal_start) end = i - 1;
            finish(end);
            nal_start = i + 3;
            open = true;
            i += 3;
        } else {
            ++i;
        }
    }
    if (!found) return;
    finish(n);

    AccessUnit unit;
    unit.data.reserve(n + 128);
    static constexpr std::uint8_t kStart[4] = {0, 0, 0, 1};
    if (idr && !(own_sps && own_pps)) {
        if (cache.sps) {
            unit.data.insert(unit.data.end(), kStart, kStart + 4);
            unit.data.insert(unit.data.end(), cache.sps->begin(), cache.sps->end());
        }
        if (cache.pps) {
            unit.data.insert(unit.data.end(), kStart, kStart + 4);
            unit.data.insert(unit.data.end(), cache.pps->begin(), cache.pps->end());
        }
    }
    unit.data.insert(unit.data.end(), data.begin(), data.end());
    // An IDR picture that arrives before both sets are known is still passed on, but not as a key
    // frame.
    unit.key_frame = idr && cache.sps && cache.pps;
    if (!unit.data.empty()) out.push_back(std::move(unit));
}

}  // namespace ryn::media::encode
