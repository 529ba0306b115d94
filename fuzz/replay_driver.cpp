// Runs a libFuzzer entry point without libFuzzer, so a compiler without -fsanitize=fuzzer can
// still exercise it under the sanitizers: every seed first, then a fixed number of inputs made
// from the seeds by a seeded generator (bit flips, byte inserts, deletes, duplicated runs,
// splices of two seeds). The same arguments always give the same inputs, so a failure repeats.
// A crash or sanitizer report ends the program with a non-zero status; so does a non-zero answer
// from the optional RynFuzzerAfterRun check that the target may define.
//
//   replay_driver [--runs N] [--seed S] [--max-len L] SEED_DIR_OR_FILE...

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int RynFuzzerAfterRun() __attribute__((weak));

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Options {
    unsigned long runs = 2000;
    unsigned long seed = 1;
    std::size_t max_len = 4096;
    std::vector<std::filesystem::path> inputs;
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr, "%s\nusage: replay_driver [--runs N] [--seed S] [--max-len L] SEED_DIR_OR_FILE...\n", why);
    std::exit(2);
}

unsigned long number(const char* text) {
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-') usage("not a number");
    return v;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--runs" && has_value) o.runs = number(argv[++i]);
        else if (a == "--seed" && has_value) o.seed = number(argv[++i]);
        else if (a == "--max-len" && has_value) o.max_len = std::max<unsigned long>(1, number(argv[++i]));
        else if (a.starts_with("--")) usage("unknown option");
        else o.inputs.emplace_back(argv[i]);
    }
    return o;
}

Bytes read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", p.c_str());
        std::exit(2);
    }
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::vector<Bytes> load_seeds(const std::vector<std::filesystem::path>& inputs) {
    std::vector<std::filesystem::path> files;
    for (const auto& p : inputs) {
        if (std::filesystem::is_directory(p)) {
            for (const auto& e : std::filesystem::directory_iterator(p))
                if (e.is_regular_file()) files.push_back(e.path());
        } else {
            files.push_back(p);
        }
    }
    // Directory order differs between file systems; sorting keeps the mutations repeatable.
    std::sort(files.begin(), files.end());
    std::vector<Bytes> seeds;
    for (const auto& f : files) seeds.push_back(read_file(f));
    return seeds;
}

class Mutator {
public:
    Mutator(unsigned long seed, const std::vector<Bytes>& seeds, std::size_t max_len)
        : rng_(seed), seeds_(seeds), max_len_(max_len) {}

    Bytes next() {
        Bytes b = seeds_.empty() ? Bytes{} : seeds_[below(seeds_.size())];
        const std::size_t steps = 1 + below(4);
        for (std::size_t i = 0; i < steps; ++i) mutate(b);
        if (b.size() > max_len_) b.resize(max_len_);
        return b;
    }

private:
    std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    std::uint8_t byte() { return static_cast<std::uint8_t>(below(256)); }
    auto at(Bytes& b, std::size_t i) { return b.begin() + static_cast<std::ptrdiff_t>(i); }

    void mutate(Bytes& b) {
        switch (below(b.empty() ? 1 : 6)) {
        case 0:  // insert a few random bytes
        {
            const std::size_t n = 1 + below(8);
            const std::size_t pos = below(b.size() + 1);
            Bytes add(n);
            for (auto& c : add) c = byte();
            b.insert(at(b, pos), add.begin(), add.end());
            break;
        }
        case 1:  // flip one bit
            b[below(b.size())] ^= static_cast<std::uint8_t>(1u << below(8));
            break;
        case 2:  // overwrite one byte, often with a boundary value
        {
            static constexpr std::uint8_t kEdges[] = {0x00, 0x01, 0x3f, 0x40, 0x7f, 0x80, 0xc0, 0xff};
            b[below(b.size())] = below(2) ? kEdges[below(std::size(kEdges))] : byte();
            break;
        }
        case 3:  // delete a run
        {
            const std::size_t pos = below(b.size());
            const std::size_t n = 1 + below(std::min<std::size_t>(b.size() - pos, 16));
            b.erase(at(b, pos), at(b, pos + n));
            break;
        }
        case 4:  // duplicate a run in place
        {
            const std::size_t pos = below(b.size());
            const std::size_t n = 1 + below(std::min<std::size_t>(b.size() - pos, 32));
            const Bytes run(at(b, pos), at(b, pos + n));
            b.insert(at(b, pos + n), run.begin(), run.end());
            break;
        }
        default:  // splice: keep a prefix, continue with another seed's tail
        {
            const Bytes& other = seeds_[below(seeds_.size())];
            const std::size_t keep = below(b.size() + 1);
            const std::size_t from = below(other.size() + 1);
            b.resize(keep);
            b.insert(b.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
            break;
        }
        }
    }

    std::mt19937_64 rng_;
    const std::vector<Bytes>& seeds_;
    std::size_t max_len_;
};

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    const std::vector<Bytes> seeds = load_seeds(o.inputs);
    if (seeds.empty()) usage("no seeds given");
    for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
    std::printf("%zu seeds run\n", seeds.size());
    Mutator m(o.seed, seeds, o.max_len);
    for (unsigned long i = 0; i < o.runs; ++i) {
        const Bytes in = m.next();
        LLVMFuzzerTestOneInput(in.data(), in.size());
    }
    std::printf("%lu mutated inputs run (generator seed %lu)\n", o.runs, o.seed);
    if (RynFuzzerAfterRun && RynFuzzerAfterRun() != 0) {
        std::fprintf(stderr, "the target's check after the run failed\n");
        return 1;
    }
    std::fflush(stdout);
    return 0;
}
