#include "media/encode/hardware_encoder.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "platform/encoder/transform.hpp"
#include "testing/host/fake_encoder_transform.hpp"

namespace ryn::media::encode {
namespace {


struct Logs {
    std::vector<std::string> lines;
    std::mutex m;
    Logs() {
        base::install_log_sinks({.event = [this](base::LogLevel, std::string_view, std::string_view t) {
            std::lock_guard l(m);
            lines.emplace_back(t);
        }});
    }
    ~Logs() { base::install_log_sinks({}); }
    int count(std::string_view part) {
        std::lock_guard l(m);
        int n = 0;
        for (auto& s : lines) n += s.find(part) != std::string::npos;
        return n;
    }
};

const EncoderParams kParams{64, 64, 30, 4000000, 1800};

TEST(HardwareEncoder, VendorAndBufferRules) {
    EXPECT_EQ(parse_vendor_id("VEN_10DE&DEV_1234"), 0x10DEu);
    EXPECT_EQ(parse_vendor_id("  ven_8086xx "), 0x8086u);
    EXPECT_FALSE(parse_vendor_id("VEN_10"));
    EXPECT_FALSE(parse_vendor_id("VEN_XYZW"));
    EXPECT_EQ(hardware_buffer_size(4000000), 1000000u);
    EXPECT_EQ(hardware_buffer_size(200000), 64000u);
    EXPECT_EQ(hardware_buffer_size(1000000), 250000u);
}

bool loads(const char* library) {
    void* handle = ::dlopen(library, RTLD_LAZY | RTLD_LOCAL);
    if (handle) ::dlclose(handle);
    return handle != nullptr;
}

// On a machine without NVIDIA's driver, setting up a session's encoder does not try NVENC, so no
// session warns about it (the program's log got two such warnings per session); that the driver
// is missing is said once, at debug level.
TEST(HardwareEncoder, AnEncoderWithoutItsDriverIsNotTriedAndNotWarnedAbout) {
    if (loads("libcuda.so.1") && loads("libnvidia-encode.so.1")) GTEST_SKIP() << "NVIDIA's driver is here";
    struct Line {
        base::LogLevel level;
        std::string text;
    };
    std::mutex m;
    std::vector<Line> lines;
    base::install_log_sinks({.event = [&](base::LogLevel level, std::string_view, std::string_view t) {
        std::lock_guard l(m);
        lines.push_back({level, std::string(t)});
    }});
    auto library = platform::encoder::load_library();
    ASSERT_TRUE(library.has_value());
    for (int session = 0; session < 3; ++session) (void)HardwareEncoder::create(std::nullopt, kParams, library->get());
    base::install_log_sinks({});
    int debug_lines = 0;
    for (const auto& l : lines) {
        const bool nvenc = l.text.find("NVENC") != std::string::npos || l.text.find("nvenc") != std::string::npos;
        if (!nvenc) continue;
        EXPECT_EQ(l.level, base::LogLevel::debug) << l.text;
        debug_lines += l.level == base::LogLevel::debug;
    }
    EXPECT_LE(debug_lines, 1);  // once per process: an earlier test may have asked already
}

TEST(HardwareEncoder, CandidatesTriedInOrderAndFiltered) {
    Logs logs;
    auto log = std::make_shared<testing::FakeLog>();
    testing::FakeScript sync;
    sync.synchronous = true;
    testing::FakeScript broken;
    broken.activate_fails = true;
    testing::FakeScript main_only;
    main_only.refuse_high_profile = true;
    testing::FakeLibrary lib({{"başka kart", 99, std::nullopt, {}},
                         {"eşzamanlı", std::nullopt, std::nullopt, sync},
                         {"bozuk", 7, std::nullopt, broken},
                         {"  ", std::nullopt, std::string("VEN_10DE"), main_only}},
                        log);
    auto enc = HardwareEncoder::create(AdapterId{0x10DE, 7}, kParams, &lib);
    ASSERT_TRUE(enc.has_value()) << source::describe_encoder_error(enc.error());
    EXPECT_EQ((*enc)->name(), "donanım kodlayıcı");
    EXPECT_EQ(log->profile, 77u);
    EXPECT_EQ(log->activations.load(), 2u) << "the other adapter's encoder is never activated";
    EXPECT_EQ(logs.count("donanım kodlayıcı kullanılamadı (eşzamanlı): kodlayıcı oluşturulamadı: eşzamanlı donanım kodlayıcı desteklenmiyor"), 1);
    EXPECT_EQ(logs.count("donanım kodlayıcı kullanılamadı (bozuk)"), 1);
    EXPECT_EQ((*enc)->frames_submitted(), 1u) << "warm-up picture";

    testing::FakeLibrary none({}, log);
    auto missing = HardwareEncoder::create(std::nullopt, kParams, &none);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(source::describe_encoder_error(missing.error()),
              "H.264 kodlayıcı (libavcodec) bu bilgisayarda kullanılamıyor: bu ekran kartında donanım H.264 kodlayıcı yok");
}

TEST(HardwareEncoder, EncodesWithLagAndDetectsStalls) {
    Logs logs;
    auto log = std::make_shared<testing::FakeLog>();
    testing::FakeScript lag;
    lag.output_lag = 1;
    testing::FakeLibrary lib({{"gecikmeli", std::nullopt, std::nullopt, lag}}, log);
    auto enc = HardwareEncoder::create(std::nullopt, kParams, &lib);
    ASSERT_TRUE(enc.has_value());
    convert::Nv12Frame f = convert::Nv12Frame::black(64, 64);
    int units = 0;
    for (int i = 0; i < 5; ++i) {
        auto r = (*enc)->encode(f.data);
        ASSERT_TRUE(r.has_value());
        units += static_cast<int>(r->size());
    }
    EXPECT_EQ((*enc)->allowed_lag(), 1u);
    EXPECT_EQ(logs.count("çıktıyı 1 kare geriden veriyor"), 1);
    EXPECT_GE(units, 4);

    testing::FakeScript stall;
    stall.stop_output_after = 2;
    testing::FakeLibrary lib2({{"durgun", std::nullopt, std::nullopt, stall}}, log);
    auto enc2 = HardwareEncoder::create(std::nullopt, kParams, &lib2);
    ASSERT_TRUE(enc2.has_value());
    std::optional<source::EncoderError> failure;
    int calls = 0;
    while (!failure && calls < 40) {
        ++calls;
        auto r = (*enc2)->encode(f.data);
        if (!r) failure = r.error();
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->text, "donanım kodlayıcı çıktı üretmiyor");

    testing::FakeScript err;
    err.error_after = 3;
    testing::FakeLibrary lib3({{"hatalı", std::nullopt, std::nullopt, err}}, log);
    auto enc3 = HardwareEncoder::create(std::nullopt, kParams, &lib3);
    ASSERT_TRUE(enc3.has_value());
    ASSERT_TRUE((*enc3)->encode(f.data).has_value());
    (void)(*enc3)->encode(f.data);
    auto r3 = (*enc3)->encode(f.data);
    ASSERT_FALSE(r3.has_value());
    EXPECT_EQ(r3.error().text, "kodlayıcı hata bildirdi: aygıt hatası");
}

}  // namespace
}  // namespace ryn::media::encode
