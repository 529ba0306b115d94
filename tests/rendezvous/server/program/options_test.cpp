// t-vano-rv as the operator runs it: every limit has an option with its default in --help, the
// options that make the server misbehave are only in the test build, and a bad value is refused.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testing/process/child_process.hpp"

namespace {

using namespace std::chrono_literals;

// Runs the program to its end, or for at most 30 s, and returns its exit code together with what
// it wrote to out and err.
ryn::testing::ChildResult run(const char* program, const std::vector<std::string>& args) {
    ryn::testing::Child child(program, args, {});
    return child.wait(30s);
}

TEST(RendezvousServerProgram, HelpListsEveryLimitWithItsDefaultAndNoFaultOptions) {
    const auto help = run(RYN_RV_BIN, {"--help"});
    ASSERT_EQ(help.exit_code, 0) << help.err;
    EXPECT_EQ(help.out.find("--fault"), std::string::npos) << help.out;
    for (const char* option :
         {"--memory-mb N", "--max-connections N", "--max-connections-per-address N", "--max-connections-per-network N",
          "--max-hosts N", "--retry-threshold N", "--max-handshakes N", "--max-handshakes-per-address N",
          "--max-handshakes-per-network N", "--handshake-timeout-ms N", "--validated-handshake-timeout-ms N",
          "--lookups-per-minute N", "--lookups-per-address-per-minute N", "--introductions-per-minute N",
          "--introductions-per-address-per-minute N", "--introduction-lifetime-ms N", "--registrations-per-minute N", "--max-local-addresses N",
          "--max-relays N", "--max-relays-per-host N", "--max-relays-per-viewer N", "--max-relays-per-address N",
          "--max-relays-per-network N", "--relay-prime-timeout-ms N", "--relay-idle-timeout-ms N"}) {
        // Searches for the whole heading line, indent and line break included, so a mention of the
        // option within another option's description does not count.
        const auto at = help.out.find(std::string("  ") + option + "\n");
        ASSERT_NE(at, std::string::npos) << option << "\n" << help.out;
        // The entry ends where the next option's line begins. Without this bound, a default given
        // further down would count for an option that has none. For the last entry find returns
        // npos, and substr then simply takes the rest of the text.
        const auto entry_end = help.out.find("\n  -", at + 1);
        EXPECT_NE(help.out.substr(at, entry_end - at).find("(varsayılan "), std::string::npos) << option;
    }
    // The figures themselves, as the README gives them.
    for (const char* text : {"--max-handshakes N\n                         aynı anda en çok el sıkışma (dolunca en çok yer tutan ağın ve adresin en eskisi yer açar) (varsayılan 512)",
                             "--lookups-per-minute N\n                         bir anahtarın dakikada en çok araması (varsayılan 30)",
                             "--max-relays N\n                         aynı anda en çok aktarılan oturum (bellek bütçesinden) (varsayılan 4096)"}) {
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    }

    // The counterpart to the check above: the test build does list the option under this name, so
    // its absence from the normal help is not just a matter of spelling.
    const auto faults = run(RYN_RV_FAULTS_BIN, {"--help"});
    ASSERT_EQ(faults.exit_code, 0) << faults.err;
    EXPECT_NE(faults.out.find("--fault AD[=KOD]"), std::string::npos) << faults.out;
}

TEST(RendezvousServerProgram, BadOrUnknownOptionsAreRefusedBeforeAnythingStarts) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    // One row for each way to be wrong: an option this build does not know, a zero, a value that
    // is not a number, a missing value, and a number that the option does not accept. The last
    // four give the same kind of message, which names the option and the value it expects.
    for (const auto& c : {Case{{"--fault", "silence"}, "bilinmeyen seçenek: --fault"},
                          Case{{"--lookups-per-minute", "0"}, "--lookups-per-minute N bekleniyor"},
                          Case{{"--max-relays-per-address", "x"}, "--max-relays-per-address N bekleniyor"},
                          Case{{"--max-handshakes"}, "--max-handshakes N bekleniyor"},
                          Case{{"--memory-mb", "8"}, "--memory-mb N bekleniyor"}}) {
        const auto r = run(RYN_RV_BIN, c.args);
        // Exit code 2 marks a refused command line, while --help ends with 0. The reason is looked
        // for in err, not in out.
        EXPECT_EQ(r.exit_code, 2) << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

}  // namespace
