/*
 * Converts BGRA frames to NV12, a full-size luma plane plus a plane of interleaved Cb, Cr pairs,
 * one for each 2x2 block of pixels. A small frame is converted in the calling thread; a larger one
 * is cut into bands of row pairs that a shared thread pool converts while the caller waits. Each
 * row pair goes through the widest vector code available, then narrower steps for the columns left
 * over. The scalar, 128-bit and 256-bit paths use the same integer arithmetic and give the same
 * bytes, so the joins between them do not show.
 */
#include "platform/convert/bgra_to_nv12.hpp"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
// Depends on the architecture, not on an AVX2 compiler flag: the 256-bit code is always built here
// and chosen at run time by have_avx2().
#define RYN_HAVE_AVX2_PATH 1
#endif

namespace ryn::platform::convert {

namespace {

inline void convert_block(const std::uint8_t* p00, const std::uint8_t* p01, const std::uint8_t* p10,
                          const std::uint8_t* p11, std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* uv) {
    // The weights add up to 220 of 256, and 128 rounds to nearest. White gives (56100 + 128) >> 8
    // = 219, so 235; black gives 16.
    auto luma = [](const std::uint8_t* p) {
        return static_cast<std::uint8_t>(16 + ((47 * p[2] + 157 * p[1] + 16 * p[0] + 128) >> 8));
    };
    y0[0] = luma(p00);
    y0[1] = luma(p01);
    y1[0] = luma(p10);
    y1[1] = luma(p11);
    // Chroma uses sums of four pixels, so one shift by 10 divides by 4 * 256 and rounding happens
    // once. The weights of each formula sum to zero, so any grey gives 128. Pure blue has sb =
    // 1020: (114240 + 512) >> 10 = 112, so Cb is 240.
    const int sr = p00[2] + p01[2] + p10[2] + p11[2];
    const int sg = p00[1] + p01[1] + p10[1] + p11[1];
    const int sb = p00[0] + p01[0] + p10[0] + p11[0];
    // Arithmetic shift of a negative value rounds towards minus infinity, as wanted.
    uv[0] = static_cast<std::uint8_t>(128 + ((-26 * sr - 86 * sg + 112 * sb + 512) >> 10));
    uv[1] = static_cast<std::uint8_t>(128 + ((112 * sr - 102 * sg - 10 * sb + 512) >> 10));
}

// Counts the chroma rows, each with its two luma rows, that fit whole in both output spans. The
// source is not examined, so it must hold the matching rows. Width 4 with 20 luma and 12 chroma
// bytes gives min(3, 2) = 2.
std::uint32_t band_rows(std::span<const std::uint8_t> luma, std::span<std::uint8_t> chroma, std::uint32_t width) {
    if (width == 0) return 0;
    return static_cast<std::uint32_t>(std::min(chroma.size() / width, luma.size() / (2 * static_cast<std::size_t>(width))));
}

#if defined(__SSE2__)
// Eight pixels of one row (two registers of four BGRA pixels) to three 16-bit planes.
inline void split8(const std::uint8_t* p, __m128i& b, __m128i& g, __m128i& r) {
    // B is the lowest byte of each 32-bit lane, so shifts of 0, 8 and 16 with this mask isolate
    // the channels and drop the fourth byte. The signed packs cannot saturate, as no value exceeds
    // 255.
    const __m128i m = _mm_set1_epi32(0xFF);
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    b = _mm_packs_epi32(_mm_and_si128(v0, m), _mm_and_si128(v1, m));
    g = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(v0, 8), m), _mm_and_si128(_mm_srli_epi32(v1, 8), m));
    r = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(v0, 16), m), _mm_and_si128(_mm_srli_epi32(v1, 16), m));
}

inline __m128i luma8(__m128i b, __m128i g, __m128i r) {
    // At most 56228: fits an unsigned 16-bit lane, so modular 16-bit adds are exact.
    __m128i s = _mm_add_epi16(_mm_mullo_epi16(r, _mm_set1_epi16(47)), _mm_mullo_epi16(g, _mm_set1_epi16(157)));
    s = _mm_add_epi16(s, _mm_mullo_epi16(b, _mm_set1_epi16(16)));
    s = _mm_add_epi16(s, _mm_set1_epi16(128));
    // The shift must be logical: sums above 32767 have the top bit set, and an arithmetic shift
    // would take them for negative.
    return _mm_add_epi16(_mm_srli_epi16(s, 8), _mm_set1_epi16(16));
}

// Sums of horizontally adjacent pairs: eight 16-bit lanes to four 32-bit lanes.
inline __m128i pair_sums(__m128i v) { return _mm_madd_epi16(v, _mm_set1_epi16(1)); }

// a*x + b*y + c*z + 512, then >> 10 (arithmetic), + 128, for four 32-bit lanes whose values fit 16 bits.
inline __m128i chroma4(__m128i x, __m128i y, __m128i z, short a, short b, short c) {
    // Interleaving puts x beside y, so one madd yields a*x + b*y per 32-bit lane. The inputs are
    // block sums of at most 1020, so the signed packs are exact.
    const __m128i xy = _mm_unpacklo_epi16(_mm_packs_epi32(x, x), _mm_packs_epi32(y, y));
    // Pairing z with 1 lets the second madd add the rounding term as well: c*z + 512*1.
    const __m128i z1 = _mm_unpacklo_epi16(_mm_packs_epi32(z, z), _mm_set1_epi16(1));
    const __m128i s = _mm_add_epi32(_mm_madd_epi16(xy, _mm_set_epi16(b, a, b, a, b, a, b, a)),
                                    _mm_madd_epi16(z1, _mm_set_epi16(512, c, 512, c, 512, c, 512, c)));
    return _mm_add_epi32(_mm_srai_epi32(s, 10), _mm_set1_epi32(128));
}
#endif

#if defined(RYN_HAVE_AVX2_PATH)
// The same arithmetic as the 128-bit path, sixteen pixels at a time. 256-bit packs work within
// each 128-bit half, so the 64-bit quarters are put back in order (0, 2, 1, 3) after packing.
#define RYN_AVX2 __attribute__((target("avx2")))

RYN_AVX2 inline void split16(const std::uint8_t* p, __m256i& b, __m256i& g, __m256i& r) {
    const __m256i m = _mm256_set1_epi32(0xFF);
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    // Without the reorder the lanes would hold pixels 0-3, 8-11, 4-7, 12-15.
    b = _mm256_permute4x64_epi64(_mm256_packs_epi32(_mm256_and_si256(v0, m), _mm256_and_si256(v1, m)), 0xD8);
    g = _mm256_permute4x64_epi64(_mm256_packs_epi32(_mm256_and_si256(_mm256_srli_epi32(v0, 8), m),
                                                    _mm256_and_si256(_mm256_srli_epi32(v1, 8), m)), 0xD8);
    r = _mm256_permute4x64_epi64(_mm256_packs_epi32(_mm256_and_si256(_mm256_srli_epi32(v0, 16), m),
                                                    _mm256_and_si256(_mm256_srli_epi32(v1, 16), m)), 0xD8);
}

RYN_AVX2 inline __m256i luma16(__m256i b, __m256i g, __m256i r) {
    __m256i s = _mm256_add_epi16(_mm256_mullo_epi16(r, _mm256_set1_epi16(47)), _mm256_mullo_epi16(g, _mm256_set1_epi16(157)));
    s = _mm256_add_epi16(s, _mm256_mullo_epi16(b, _mm256_set1_epi16(16)));
    s = _mm256_add_epi16(s, _mm256_set1_epi16(128));
    return _mm256_add_epi16(_mm256_srli_epi16(s, 8), _mm256_set1_epi16(16));
}

// Packing v with itself leaves bytes 0-7 twice in the low half and 8-15 twice in the high half;
// the reorder brings one copy of each into the 128 bits that are kept.
RYN_AVX2 inline __m128i narrow16(__m256i v) {
    return _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0xD8));
}

// Needs no reorder: the packs and unpacks stay within a 128-bit half, so each half's four sums
// come out where they went in.
RYN_AVX2 inline __m256i chroma8(__m256i x, __m256i y, __m256i z, short a, short b, short c) {
    const __m256i xy = _mm256_unpacklo_epi16(_mm256_packs_epi32(x, x), _mm256_packs_epi32(y, y));
    const __m256i z1 = _mm256_unpacklo_epi16(_mm256_packs_epi32(z, z), _mm256_set1_epi16(1));
    const __m256i s = _mm256_add_epi32(
        _mm256_madd_epi16(xy, _mm256_set_epi16(b, a, b, a, b, a, b, a, b, a, b, a, b, a, b, a)),
        _mm256_madd_epi16(z1, _mm256_set_epi16(512, c, 512, c, 512, c, 512, c, 512, c, 512, c, 512, c, 512, c)));
    return _mm256_add_epi32(_mm256_srai_epi32(s, 10), _mm256_set1_epi32(128));
}

// Converts the first (width & ~15) columns of one row pair; returns how many it did.
RYN_AVX2 std::uint32_t row_pair_avx2(const std::uint8_t* s0, const std::uint8_t* s1, std::uint32_t width, std::uint8_t* l0,
                                     std::uint8_t* l1, std::uint8_t* uv) {
    const std::uint32_t n = width & ~15u;
    const __m256i ones = _mm256_set1_epi16(1);
    for (std::uint32_t x = 0; x < n; x += 16) {
        __m256i b0, g0, r0, b1, g1, r1;
        split16(s0 + 4 * static_cast<std::size_t>(x), b0, g0, r0);
        split16(s1 + 4 * static_cast<std::size_t>(x), b1, g1, r1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(l0 + x), narrow16(luma16(b0, g0, r0)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(l1 + x), narrow16(luma16(b1, g1, r1)));
        // Adding the rows (at most 510 per lane), then adjacent columns, gives the 2x2 block sums.
        const __m256i sr = _mm256_madd_epi16(_mm256_add_epi16(r0, r1), ones);
        const __m256i sg = _mm256_madd_epi16(_mm256_add_epi16(g0, g1), ones);
        const __m256i sb = _mm256_madd_epi16(_mm256_add_epi16(b0, b1), ones);
        const __m256i cb = chroma8(sr, sg, sb, -26, -86, 112);
        const __m256i cr = chroma8(sr, sg, sb, 112, -102, -10);
        const __m256i cbcr = _mm256_packs_epi32(_mm256_unpacklo_epi32(cb, cr), _mm256_unpackhi_epi32(cb, cr));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + x), narrow16(cbcr));
    }
    return n;
}

// Asks the processor once; initialisation of a local static is thread-safe, which matters because
// pool workers call this concurrently. row_pair_avx2 may run only when this is true.
bool have_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
#endif

// Four long-lived workers for the bands: starting threads for every frame costs more than the
// conversion itself on a busy machine. The caller waits until every band is done, so no work
// outlives the call.
class BandPool {
public:
    static BandPool& instance() {
        static BandPool* pool = new BandPool();  // never destroyed: workers may still wait at exit
        return *pool;
    }
    // Publishes a job and sleeps until its bands are finished. The job is held by pointer, which
    // works because this call outlasts its use. A job must not call run itself: it would block on
    // call_mutex_, which the outer call holds until that job ends.
    void run(std::uint32_t bands, const std::function<void(std::uint32_t)>& job) {
        // Held for the whole call, so a second caller queues here instead of overwriting the
        // counters of a running job.
        std::lock_guard one_call(call_mutex_);
        std::unique_lock lock(mutex_);
        job_ = &job;
        bands_ = bands;
        next_ = 0;
        pending_ = bands;
        ++generation_;
        work_.notify_all();
        // Waiting releases mutex_, which the workers need to claim bands.
        done_.wait(lock, [&] { return pending_ == 0; });
        job_ = nullptr;
    }

private:
    BandPool() {
        for (int i = 0; i < 4; ++i) std::thread([this] { work(); }).detach();
    }
    void work() {
        std::uint64_t seen = 0;
        std::unique_lock lock(mutex_);
        for (;;) {
            // The condition is tested before sleeping, so a job published before this thread gets
            // here is not missed.
            work_.wait(lock, [&] { return generation_ != seen && next_ < bands_; });
            const std::uint32_t band = next_++;
            // Whoever claims the last band marks the generation as seen; the other workers are
            // held back by next_ < bands_.
            if (next_ >= bands_) seen = generation_;
            const auto* job = job_;
            lock.unlock();
            (*job)(band);
            lock.lock();
            // Counts finished bands, not claimed ones: next_ reaches bands_ while conversions are
            // still running.
            if (--pending_ == 0) done_.notify_all();
        }
    }
    std::mutex call_mutex_;
    std::mutex mutex_;
    std::condition_variable work_, done_;
    const std::function<void(std::uint32_t)>* job_ = nullptr;
    // Guarded by mutex_, as are job_ and generation_.
    std::uint32_t bands_ = 0, next_ = 0, pending_ = 0;
    std::uint64_t generation_ = 0;
};

}  // namespace

// first_chroma_row places the band in the source, while luma and chroma start at the band's own
// first row and their sizes set the row count.
void bgra_to_nv12_rows_scalar(std::span<const std::uint8_t> source, std::uint32_t stride, std::uint32_t width,
                              std::uint32_t first_chroma_row, std::span<std::uint8_t> luma,
                              std::span<std::uint8_t> chroma) {
    const std::uint32_t rows = band_rows(luma, chroma, width);
    for (std::uint32_t j = 0; j < rows; ++j) {
        // Chroma row 10 reads source rows 20 and 21. stride is in bytes, and the 64-bit type on
        // common platforms keeps large offsets from wrapping.
        const std::size_t y0 = 2 * static_cast<std::size_t>(first_chroma_row + j);
        const std::uint8_t* s0 = source.data() + y0 * stride;
        const std::uint8_t* s1 = s0 + stride;
        std::uint8_t* l0 = luma.data() + 2 * static_cast<std::size_t>(j) * width;
        std::uint8_t* l1 = l0 + width;
        std::uint8_t* uv = chroma.data() + static_cast<std::size_t>(j) * width;
        for (std::uint32_t c = 0; c < width / 2; ++c) {
            convert_block(s0 + 8 * c, s0 + 8 * c + 4, s1 + 8 * c, s1 + 8 * c + 4, l0 + 2 * c, l1 + 2 * c, uv + 2 * c);
        }
    }
}

// Takes columns in steps of 16, 8 and 2. With AVX2 and width 1370, the first loop covers 1360, one
// 128-bit step reaches 1368 and one scalar block does the last two.
void bgra_to_nv12_rows(std::span<const std::uint8_t> source, std::uint32_t stride, std::uint32_t width,
                       std::uint32_t first_chroma_row, std::span<std::uint8_t> luma, std::span<std::uint8_t> chroma) {
#if defined(__SSE2__)
    const std::uint32_t rows = band_rows(luma, chroma, width);
    const std::uint32_t vec_pixels = width & ~7u;
    for (std::uint32_t j = 0; j < rows; ++j) {
        const std::size_t y0 = 2 * static_cast<std::size_t>(first_chroma_row + j);
        const std::uint8_t* s0 = source.data() + y0 * stride;
        const std::uint8_t* s1 = s0 + stride;
        std::uint8_t* l0 = luma.data() + 2 * static_cast<std::size_t>(j) * width;
        std::uint8_t* l1 = l0 + width;
        std::uint8_t* uv = chroma.data() + static_cast<std::size_t>(j) * width;
        std::uint32_t x = 0;
#if defined(RYN_HAVE_AVX2_PATH)
        if (have_avx2()) x = row_pair_avx2(s0, s1, width, l0, l1, uv);
#endif
        for (; x < vec_pixels; x += 8) {
            __m128i b0, g0, r0, b1, g1, r1;
            split8(s0 + 4 * static_cast<std::size_t>(x), b0, g0, r0);
            split8(s1 + 4 * static_cast<std::size_t>(x), b1, g1, r1);
            const __m128i ya = luma8(b0, g0, r0);
            const __m128i yb = luma8(b1, g1, r1);
            // Stores only eight bytes, so the row or band that follows directly in memory is
            // untouched.
            _mm_storel_epi64(reinterpret_cast<__m128i*>(l0 + x), _mm_packus_epi16(ya, ya));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(l1 + x), _mm_packus_epi16(yb, yb));
            const __m128i sr = pair_sums(_mm_add_epi16(r0, r1));
            const __m128i sg = pair_sums(_mm_add_epi16(g0, g1));
            const __m128i sb = pair_sums(_mm_add_epi16(b0, b1));
            const __m128i cb = chroma4(sr, sg, sb, -26, -86, 112);
            const __m128i cr = chroma4(sr, sg, sb, 112, -102, -10);
            // Interleave Cb, Cr as 16-bit lanes, then narrow to bytes.
            const __m128i cbcr = _mm_packs_epi32(_mm_unpacklo_epi32(cb, cr), _mm_unpackhi_epi32(cb, cr));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(uv + x), _mm_packus_epi16(cbcr, cbcr));
        }
        for (; x < width; x += 2) {
            convert_block(s0 + 4 * x, s0 + 4 * x + 4, s1 + 4 * x, s1 + 4 * x + 4, l0 + x, l1 + x, uv + x);
        }
    }
#else
    bgra_to_nv12_rows_scalar(source, stride, width, first_chroma_row, luma, chroma);
#endif
}

std::uint32_t nv12_worker_count(std::uint32_t width, std::uint32_t height, std::uint32_t processors) {
    // Widened first, as a 32-bit product could wrap and make a huge frame look small. 1280x720 is
    // exactly 921600, so it is not below the limit.
    if (static_cast<std::uint64_t>(width) * height < 921600) return 1;
    // hardware_concurrency() may return 0 for unknown, which means one worker here. The cap equals
    // the number of threads in BandPool.
    std::uint32_t workers = processors == 0 ? 1 : std::min<std::uint32_t>(processors, 4);
    workers = std::min(workers, height / 2);
    return workers < 2 ? 1 : workers;
}

void bgra_to_nv12_planes(std::span<const std::uint8_t> source, std::uint32_t stride, std::uint32_t width,
                         std::uint32_t height, std::span<std::uint8_t> luma, std::span<std::uint8_t> chroma) {
    const std::uint32_t workers = nv12_worker_count(width, height, std::thread::hardware_concurrency());
    if (workers < 2) {
        // height is not passed on; the row count comes from the span sizes.
        bgra_to_nv12_rows(source, stride, width, 0, luma, chroma);
        return;
    }
    const std::uint32_t chroma_rows = height / 2;
    // Both divisions round up. 539 chroma rows over 4 workers give per_band 135 and 4 bands, the
    // last with 134 rows; 5 rows over 4 workers give per_band 2 and only 3 bands.
    const std::uint32_t per_band = (chroma_rows + workers - 1) / workers;
    const std::uint32_t bands = (chroma_rows + per_band - 1) / per_band;
    const std::function<void(std::uint32_t)> job = [&](std::uint32_t i) {
        // Clamping gives a short last band shorter spans, from which its row count follows. Bands
        // share no output bytes, so workers write without locking.
        const std::size_t lb = std::min<std::size_t>(static_cast<std::size_t>(i) * 2 * per_band * width, luma.size());
        const std::size_t le = std::min<std::size_t>(static_cast<std::size_t>(i + 1) * 2 * per_band * width, luma.size());
        const std::size_t cb = std::min<std::size_t>(static_cast<std::size_t>(i) * per_band * width, chroma.size());
        const std::size_t ce = std::min<std::size_t>(static_cast<std::size_t>(i + 1) * per_band * width, chroma.size());
        bgra_to_nv12_rows(source, stride, width, i * per_band, luma.subspan(lb, le - lb), chroma.subspan(cb, ce - cb));
    };
    BandPool::instance().run(bands, job);
}

}  // namespace ryn::platform::convert
