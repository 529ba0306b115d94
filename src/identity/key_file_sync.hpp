#pragma once
// The key file's writers with the folder sync handed in by the caller, so that a disk whose
// folder sync fails can be stood in for. The forms in device_identity.hpp use protect::sync_dir.

#include <filesystem>
#include <functional>
#include <system_error>

#include "identity/device_identity.hpp"

namespace ryn::identity {

// Makes a folder's entries durable after a rename (an fsync of the folder).
using FolderSync = std::function<std::error_code(const std::filesystem::path& folder)>;

// As create_device_identity; the folder is synced with `sync_folder` after the rename, and its
// failure is an Io error.
base::Result<DeviceIdentity, IdentityError> create_device_identity(platform::protect::DataProtector& protector,
                                                             const std::filesystem::path& data_dir,
                                                             const std::filesystem::path& key_file,
                                                             const FolderSync& sync_folder);

// As open_device_identity; a damaged key file moved aside is followed by a folder sync, whose
// failure is an Io error before any new key is made.
base::Result<OpenedIdentity, IdentityError> open_device_identity(platform::protect::DataProtector& protector,
                                                           const std::filesystem::path& data_dir,
                                                           std::chrono::system_clock::time_point now,
                                                           const FolderSync& sync_folder);

}  // namespace ryn::identity
