// Stands in for pkexec in tests: RYN_TEST_PKEXEC=declined ends as a dismissed prompt (126),
// =denied as refused authorisation (127); otherwise it runs the program with PKEXEC_UID set, as
// pkexec does once the user is authorised.

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    const char* mode = std::getenv("RYN_TEST_PKEXEC");
    if (mode != nullptr && std::strcmp(mode, "declined") == 0) return 126;
    if (mode != nullptr && std::strcmp(mode, "denied") == 0) return 127;
    if (argc < 2) return 127;
    ::setenv("PKEXEC_UID", std::to_string(::getuid()).c_str(), 1);
    ::execv(argv[1], argv + 1);
    return 127;
}
