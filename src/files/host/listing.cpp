/*
 * Answers a request to list a folder beneath the shared root. The blocking part resolves the path,
 * reads and filters the entries, then sorts and caps them; the coroutine around it holds a counted
 * slot, reports the outcome as an event and streams the result. A failure to read becomes a header
 * with an error text and no entries, so it takes the same way out as a good listing. A second
 * entry point sends such an error answer without touching the disk.
 */
#include "files/host/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "files/host/share_access.hpp"
#include "files/listing_order.hpp"
#include "files/name_rules.hpp"
#include "wire/text_clean.hpp"

namespace ryn::files::host {

namespace {

base::Result<Listing, std::string> unreadable() { return base::Err{std::string(kFolderUnreadableText)}; }

// Releases a counted slot however the task ends.
struct SlotRelease {
    std::atomic<std::uint64_t>* counter;
    ~SlotRelease() { counter->fetch_sub(1); }
};

}  // namespace

base::Result<Listing, std::string> read_shared_directory(const std::string& request, const TransferRegistry& registry) {
    if (!registry.share_root) return unreadable();
    auto names = parse_share_path(request);
    if (!names) return unreadable();
    Fd root = open_share_root(*registry.share_root);
    if (!root) return unreadable();
    Fd folder = open_folder_beneath(root.get(), *registry.share_root, *names);
    if (!folder) return unreadable();
    // From here on only the handle is used: whatever happens to the path meanwhile, it is this
    // folder that is read.
    const int dir_fd = ::dup(folder.get());
    if (dir_fd < 0) return unreadable();
    DIR* dir = ::fdopendir(dir_fd);
    if (!dir) {
        ::close(dir_fd);
        return unreadable();
    }
    if (registry.after_folder_opened) registry.after_folder_opened(dir_fd);
    Listing listing;
    // Rebuilt from the parsed names, not copied from the request: "a" and "b" give "a\b", and no
    // names give an empty path for the root.
    for (const auto& n : *names) listing.path += (listing.path.empty() ? "" : "\\") + n;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart,
        // so it is cleared before each call.
        errno = 0;
        const dirent* item = ::readdir(dir);
        if (!item) {
            // An enumeration error ends the listing early: it is incomplete and says so.
            if (errno != 0) listing.truncated = true;
            break;
        }
        const std::string_view name = item->d_name;
        if (name == "." || name == "..") continue;
        // Checked with a further name in hand, so a folder that yields exactly the limit is not
        // marked as truncated.
        if (listing.entries.size() >= kMaxEntriesCollected) {
            listing.truncated = true;
            break;
        }
        if (!wire::decode_utf8(name) || check_file_name(name)) {
            ++listing.hidden;
            continue;
        }
        struct stat st {};
        // An entry that vanished since readdir is skipped without being counted as hidden.
        if (::fstatat(folder.get(), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // Links are never listed; neither are devices, FIFOs and sockets, which cannot be sent.
        const bool is_dir = S_ISDIR(st.st_mode);
        if (!is_dir && !S_ISREG(st.st_mode)) continue;
        FileEntry e;
        e.name = std::string(name);
        e.is_dir = is_dir;
        e.size = is_dir ? 0 : static_cast<std::uint64_t>(st.st_size);
        // A time before 1970 leaves `modified` unset.
        if (st.st_mtim.tv_sec >= 0) e.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec);
        listing.entries.push_back(std::move(e));
    }
    ::closedir(dir);
    // Sorting comes before the cut, so the entries kept are the first in listing order, not the
    // first the file system returned.
    sort_listing_entries(listing.entries);
    if (listing.entries.size() > kMaxEntriesListed) {
        listing.entries.resize(kMaxEntriesListed);
        listing.truncated = true;
    }
    return listing;
}

asio::awaitable<base::Status<TransportError>> write_listing_stream(net::stream::SendStream& send, const ListHeader& header,
                                                             const std::vector<FileEntry>& entries) {
    const Frame frame = StreamHeader{header};
    if (auto s = co_await write_stream_frame(send, frame); !s) co_return s;
    // With 100 entries per chunk, 250 entries go out as 100, 100 and 50; an empty list sends just
    // the header and the end marker.
    for (std::size_t i = 0; i < entries.size(); i += kListingEntriesPerChunk) {
        const std::size_t n = std::min(kListingEntriesPerChunk, entries.size() - i);
        const auto chunk = encode_file_entries(std::span(entries).subspan(i, n));
        if (auto s = co_await write_data_chunk(send, chunk); !s) co_return s;
    }
    co_return co_await write_end_of_data(send);
}

asio::awaitable<void> serve_listing(std::string request, std::shared_ptr<TransferRegistry> registry,
                                    net::quic::ConnectionPtr connection) {
    // Over the limit the request ends here, with no event and no answer.
    if (!take_counted_slot(registry->listings_running, kMaxListingsRunning)) co_return;
    // Built only once the slot is taken, because its destructor always subtracts one.
    SlotRelease release{&registry->listings_running};
    const auto peer = connection->remote_address();
    // Taken before `request` is moved into the job below.
    std::string echo = truncate_remote_text(request);
    // Lambdas are named before the co_await: g++ 12 destroys one built inside it twice.
    auto job = [request = std::move(request), registry]() { return read_shared_directory(request, *registry); };
    auto read = co_await run_blocking(registry->services, std::move(job));
    // None means the job threw or could not run, which the viewer sees as an unreadable folder.
    base::Result<Listing, std::string> result = read ? std::move(*read) : unreadable();
    // Tells whether the folder was read, not whether the answer arrived.
    registry->offer_event(FileActivity{FileActivityKind::Listed, sanitize_peer_text(echo), std::nullopt, peer, 0, result.has_value()});
    ListHeader header{echo, "", std::nullopt, false};
    std::vector<FileEntry> entries;
    if (result) {
        header.path = result->path;
        header.truncated = result->truncated;
        header.hidden = result->hidden;
        entries = std::move(result->entries);
    } else {
        header.error = result.error();
    }
    auto stream = co_await open_file_stream(*connection, *registry->services.clock);
    if (!stream) co_return;
    if (co_await write_listing_stream(stream->send, header, entries)) {
        (void)stream->send.finish();
    } else {
        (void)stream->send.reset(1);
    }
}

asio::awaitable<void> reply_listing_sharing_off(std::string request, net::quic::ConnectionPtr connection,
                                                std::shared_ptr<TaskClock> clock, std::shared_ptr<void> permit) {
    const ListHeader header{truncate_remote_text(request), "", std::string(kSharingOffText), false};
    auto stream = co_await open_file_stream(*connection, *clock);
    if (!stream) co_return;
    const std::vector<FileEntry> none;
    if (co_await write_listing_stream(stream->send, header, none)) {
        (void)stream->send.finish();
    } else {
        (void)stream->send.reset(1);
    }
    // Held until the answer has been written or given up; the early return drops it with the
    // coroutine's parameters.
    permit.reset();
}

}  // namespace ryn::files::host
