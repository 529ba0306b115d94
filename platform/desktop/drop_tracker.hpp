#pragma once
// Files dropped on the window, followed per drag. The web view shows the page each drag and drop
// but hands it no local path, so the window collects, for the drag over it, the local paths of its
// "text/uri-list" data and whether and where it was dropped, and passes them on once it has both.
//
// A drag is told apart from the one before by what happened to that one (it left, it was dropped,
// its data failed), never by the address of its context alone: a cancelled file drag's context is
// freed, and a later drag of text may get the same address.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ryn::platform::desktop {

struct FileDrop {
    std::vector<std::string> paths;
    int x = 0;  // device pixels within the view
    int y = 0;
};

class DropTracker {
public:
    // The pointer moved over the view during the drag `drag` (compared only, never used).
    void motion(const void* drag);
    // The drag left the view: cancelled, gone elsewhere, or about to drop (toolkits announce a
    // leave right before a drop). Answers the token to pass to settled() once the loop has turned,
    // or 0 when there is nothing to forget.
    std::uint64_t left(const void* drag);
    // The loop turned after a leave: unless the drag was dropped meanwhile, it is over and all it
    // brought is forgotten.
    void settled(std::uint64_t token);
    // The drag was dropped at (x, y); the drop, when its paths are already here.
    std::optional<FileDrop> dropped(const void* drag, int x, int y);
    // The drag's "text/uri-list" data arrived: its local paths (none when the data failed or
    // named no local file); the drop, when it has already happened and named a file. Data for
    // a drag that is not the one under way (it left, or its drop is done) is ignored.
    std::optional<FileDrop> data(const void* drag, std::vector<std::string> paths);

private:
    struct Drag {
        const void* key = nullptr;
        std::uint64_t serial = 0;
        std::optional<std::vector<std::string>> paths;
        bool dropped = false;
        int x = 0;
        int y = 0;
    };
    // The drag `key`, begun afresh unless it is the one under way and not yet dropped.
    Drag& current(const void* key);
    std::optional<FileDrop> complete();

    std::optional<Drag> drag_;
    std::uint64_t serials_ = 0;
};

}  // namespace ryn::platform::desktop
