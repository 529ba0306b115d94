#pragma once
// The records of a file stream: one header frame opens every stream, a trailer frame carries the
// digest of the data. Frames are CBOR with text keys, variants externally tagged.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "wire/cbor/reader.hpp"
#include "wire/records.hpp"

namespace ryn::files {

using wire::FileEntry;

struct DownloadHeader {
    std::uint32_t id = 0;
    std::string path;
    std::uint64_t size = 0;
    friend bool operator==(const DownloadHeader&, const DownloadHeader&) = default;
};
struct UploadHeader {
    std::uint32_t id = 0;
    std::string name;
    std::uint64_t size = 0;
    friend bool operator==(const UploadHeader&, const UploadHeader&) = default;
};
struct DownloadErrorHeader {
    std::uint32_t id = 0;
    std::string path;
    std::string message;
    friend bool operator==(const DownloadErrorHeader&, const DownloadErrorHeader&) = default;
};
struct UploadResultHeader {
    std::uint32_t id = 0;
    bool ok = false;
    std::optional<std::string> message;
    friend bool operator==(const UploadResultHeader&, const UploadResultHeader&) = default;
};
struct ListHeader {
    std::string request;
    std::string path;
    std::optional<std::string> error;
    bool truncated = false;
    // Entries left out because their names cannot be used on the viewer's side. Written only when
    // not zero, under a key that a peer without it passes over.
    std::uint64_t hidden = 0;
    friend bool operator==(const ListHeader&, const ListHeader&) = default;
};

// Declaration order is the wire order of the variant names.
using StreamHeader = std::variant<DownloadHeader, UploadHeader, DownloadErrorHeader, UploadResultHeader, ListHeader>;

struct Trailer {
    std::string sha256;
    friend bool operator==(const Trailer&, const Trailer&) = default;
};

using Frame = std::variant<StreamHeader, Trailer>;

inline constexpr std::size_t kMaxFramePayload = 65536;
inline constexpr std::size_t kMaxChunkBytes = 1048576;
inline constexpr std::size_t kListingEntriesPerChunk = 250;

// The payload of a frame (no length prefix).
std::vector<std::uint8_t> encode_frame(const Frame& frame);
// One CBOR item; bytes after it are ignored.
wire::cbor::Decoded<Frame> decode_frame(std::span<const std::uint8_t> payload);

// One listing chunk: a definite CBOR array of the entries.
std::vector<std::uint8_t> encode_file_entries(std::span<const FileEntry> entries);
wire::cbor::Decoded<std::vector<FileEntry>> decode_listing_chunk(std::span<const std::uint8_t> chunk);

}  // namespace ryn::files
