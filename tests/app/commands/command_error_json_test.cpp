// The JSON form of the command error record: fixed key order, identity details last.

#include <gtest/gtest.h>

#include "app/commands/command_error_json.hpp"
#include "base/gcc_false_alarm.hpp"

namespace ryn::app::commands {
namespace {

TEST(CommandErrorJson, IdentityDetailsFollowKindAndMessage) {
    CommandError e = new_command_error("host_key_changed", "m");
    IdentityPrompt p;
    p.device_id = "123456789";
    RYN_GCC_FALSE_ALARM_BEGIN("-Wmaybe-uninitialized")  // g++ 12 takes the assigned string member for unset (GCC bug 80635)
    p.fingerprint = "ab";
    RYN_GCC_FALSE_ALARM_END
    p.fingerprint_display = "AB";
    p.addr = "10.0.0.5:47624";
    p.known_fingerprint = "cd";
    p.known_fingerprint_display = "";
    e.details = p;
    EXPECT_EQ(write_command_error_json(e),
              R"({"kind":"host_key_changed","message":"m","deviceId":"123456789","fingerprint":"ab",)"
              R"("fingerprintDisplay":"AB","addr":"10.0.0.5:47624","viaInternet":false,"knownFingerprint":"cd",)"
              R"("knownFingerprintDisplay":"","identityByFingerprint":true,"deviceIdSharedWithKnownHost":false})");
    EXPECT_EQ(write_command_error_json(new_command_error("busy", "x")), R"({"kind":"busy","message":"x"})");
}

}  // namespace
}  // namespace ryn::app::commands
