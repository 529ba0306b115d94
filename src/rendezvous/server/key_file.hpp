#pragma once
// The rendezvous server's own Ed25519 key: a 32-byte seed in a file of its own (mode 0600),
// created at first start. Its fingerprint is what clients pin.

#include <string>

#include "base/disk_calls.hpp"
#include "base/result.hpp"
#include "identity/device_identity.hpp"

namespace ryn::rendezvous::server {

struct ServerKey {
    identity::DeviceIdentity identity;
    bool created = false;  // the file did not exist and was written now
};

// Reads the seed file, or creates it (never replacing an existing file) when it does not exist:
// written whole beside it, flushed, renamed into place and its folder flushed (`disk`: the
// system's calls when null). A file of another size is refused, never overwritten. The error is a
// Turkish text.
base::Result<ServerKey, std::string> load_or_create_server_key(const std::string& path,
                                                               const base::DiskCalls* disk = nullptr);

}  // namespace ryn::rendezvous::server
