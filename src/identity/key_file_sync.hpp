#pragma once
// The key file's writers with the disk calls handed in by the caller, so that a test can record
// the flushes and renames or stand in for a disk whose flush fails. The forms in
// device_identity.hpp use the system's own calls.

#include <chrono>
#include <filesystem>

#include "base/disk_calls.hpp"
#include "identity/device_identity.hpp"

namespace ryn::identity {

// As create_device_identity; the new key file is flushed before its rename and the folder after
// it (base/durable_write.hpp), and a failure of either is an Io error.
base::Result<DeviceIdentity, IdentityError> create_device_identity(platform::protect::DataProtector& protector,
                                                             const std::filesystem::path& data_dir,
                                                             const std::filesystem::path& key_file,
                                                             const base::DiskCalls& disk);

// As open_device_identity; a damaged key file moved aside is followed by a flush of the folder,
// whose failure is an Io error before any new key is made.
base::Result<OpenedIdentity, IdentityError> open_device_identity(platform::protect::DataProtector& protector,
                                                           const std::filesystem::path& data_dir,
                                                           std::chrono::system_clock::time_point now,
                                                           const base::DiskCalls& disk);

}  // namespace ryn::identity
