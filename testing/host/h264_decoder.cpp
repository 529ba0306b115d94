/*
 * Turns H.264 access units into luma planes that tests can measure, and runs an X server as a
 * child process. The decoder keeps one libavcodec context across calls, so units must be fed in
 * stream order for later pictures to find their references. The server's start forks, learns the
 * display number through a pipe and then probes until a client can connect; destroying the
 * returned object ends the process.
 */
#include "testing/host/h264_decoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <fcntl.h>
#include <xcb/xcb.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "testing/process/ends_with_parent.hpp"

extern char** environ;

namespace ryn::testing {

struct H264Decoder::Impl {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = nullptr;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
};

H264Decoder::H264Decoder() : impl_(std::make_unique<Impl>()) {
    impl_->ctx = avcodec_alloc_context3(impl_->codec);
    impl_->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // Frame threading would hold pictures back by about one per extra thread; a single thread lets
    // a picture come out in the call that fed it.
    impl_->ctx->thread_count = 1;
    avcodec_open2(impl_->ctx, impl_->codec, nullptr);
}

H264Decoder::~H264Decoder() {
    av_frame_free(&impl_->frame);
    av_packet_free(&impl_->pkt);
    avcodec_free_context(&impl_->ctx);
}

std::vector<DecodedPicture> H264Decoder::decode(std::span<const std::uint8_t> au) {
    std::vector<DecodedPicture> out;
    std::vector<std::uint8_t> padded(au.begin(), au.end());
    // libavcodec may read past the end of its input, so zeroed padding follows the data while
    // pkt->size still counts only the real bytes. The packet merely borrows this local vector;
    // av_packet_free does not free it, because no reference-counted buffer is attached.
    padded.resize(au.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    impl_->pkt->data = padded.data();
    impl_->pkt->size = static_cast<int>(au.size());
    // A refused packet counts as an error, but the loop below still collects whatever the decoder
    // has ready.
    if (avcodec_send_packet(impl_->ctx, impl_->pkt) < 0) ++errors_;
    while (avcodec_receive_frame(impl_->ctx, impl_->frame) == 0) {
        DecodedPicture p;
        p.width = static_cast<std::uint32_t>(impl_->frame->width);
        p.height = static_cast<std::uint32_t>(impl_->frame->height);
        p.key_frame = impl_->frame->key_frame != 0;
        p.color_range = impl_->frame->color_range;
        p.colorspace = impl_->frame->colorspace;
        p.luma.resize(static_cast<std::size_t>(p.width) * p.height);
        for (std::uint32_t y = 0; y < p.height; ++y) {
            // linesize may be larger than the width because of alignment, so rows are copied one
            // at a time to get a plane without gaps.
            std::memcpy(&p.luma[y * p.width], impl_->frame->data[0] + y * impl_->frame->linesize[0], p.width);
        }
        // A damaged picture is still returned; only the error count tells it from a good one.
        if (impl_->frame->decode_error_flags) ++errors_;
        out.push_back(std::move(p));
        av_frame_unref(impl_->frame);
    }
    return out;
}

double psnr(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    // Planes that cannot be compared score 0, the worst result, so a quality threshold fails on
    // them. For planes that differ by 1 in every sample, mse is 1 and the result is about 48.1 dB.
    if (a.size() != b.size() || a.empty()) return 0;
    double se = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        se += d * d;
    }
    if (se == 0) return 99;
    const double mse = se / static_cast<double>(a.size());
    return 10 * std::log10(255.0 * 255.0 / mse);
}

std::vector<int> nal_types(std::span<const std::uint8_t> au) {
    std::vector<int> out;
    // The bound guarantees that the header byte after a start code exists. For 00 00 00 01 67 the
    // match is at i = 1, and 0x67 & 0x1F gives type 7. Four-byte start codes therefore need no
    // case of their own.
    for (std::size_t i = 0; i + 3 < au.size(); ++i) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            out.push_back(au[i + 3] & 0x1F);
            i += 2;
        }
    }
    return out;
}

std::unique_ptr<Xvfb> Xvfb::start(std::uint32_t width, std::uint32_t height, std::string* why) {
    const char* path = "/usr/bin/Xvfb";
    if (access(path, X_OK) != 0) {
        if (why) *why = "Xvfb kurulu değil";
        return nullptr;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    const std::string fd_text = std::to_string(fds[1]);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const char* argv[] = {path, "-displayfd", fd_text.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp", "-noreset",
                          "+extension", "RANDR", "+extension", "DAMAGE", "+extension", "XFIXES", nullptr};
    // The write end must survive exec in the child.
    const std::string child_fd = std::to_string(fds[1] + 100);
    // All strings and argv are finished before the fork, since the child must not allocate memory.
    argv[2] = child_fd.c_str();
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec; the X server ends with the test however it ends.
        ::ryn::testing::end_with_parent(parent, SIGTERM);
        const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        // dup2 does not carry over close-on-exec, so the copy stays open in the server while both
        // original pipe ends close at exec. The server's stderr is silenced the same way.
        if (dup2(fds[1], fds[1] + 100) < 0 || null_fd < 0 || dup2(null_fd, 2) < 0) _exit(127);
        execve(path, const_cast<char**>(argv), environ);
        _exit(127);
    }
    // The parent must drop its write end, or the read below would never see end of file if the
    // server dies before reporting.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        if (why) *why = "Xvfb başlatılamadı";
        return nullptr;
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    // The number arrives as digits ended by a newline. The 10 second limit applies to each wait
    // for more data, not to the whole number; a timeout, end of file or newline ends the loop.
    while (poll(&p, 1, 10000) > 0) {
        char c;
        if (read(fds[0], &c, 1) != 1 || c == '\n') break;
        number.push_back(c);
    }
    close(fds[0]);
    if (number.empty()) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        if (why) *why = "Xvfb ekran numarası bildirmedi";
        return nullptr;
    }
    std::unique_ptr<Xvfb> x(new Xvfb());
    x->pid_ = pid;
    x->display_ = ":" + number;
    // The server names its display before every client can be served; wait until one can.
    for (int i = 0; i < 200; ++i) {
        xcb_connection_t* c = xcb_connect(x->display_.c_str(), nullptr);
        const bool up = !xcb_connection_has_error(c);
        // xcb_connect returns an object even on failure, and it has to be released in both cases.
        xcb_disconnect(c);
        if (up) break;
        usleep(10000);
    }
    return x;
}

Xvfb::~Xvfb() {
    // The check matters because kill with pid -1 would signal every process the user may signal.
    // waitpid then reaps the child so that no zombie stays behind.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

}  // namespace ryn::testing
