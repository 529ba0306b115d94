/*
 * Sorts folder entries by a key made beforehand: names are lowered once, an array of indices is
 * sorted stably, and the entries are then moved out in that order. The pairwise comparison applies
 * the same rule to two entries on its own.
 */
#include "files/listing_order.hpp"

#include <algorithm>
#include <numeric>
#include <string>

#include "files/unicode_text.hpp"

namespace ryn::files {

bool compare_listing_entries(const FileEntry& a, const FileEntry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return to_lower_full(a.name) < to_lower_full(b.name);  // std::string compares as unsigned bytes
}

void sort_listing_entries(std::vector<FileEntry>& entries) {
    if (entries.size() < 2) return;
    std::vector<std::string> lowered;
    lowered.reserve(entries.size());
    for (const auto& e : entries) lowered.push_back(to_lower_full(e.name));
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        if (entries[x].is_dir != entries[y].is_dir) return entries[x].is_dir;
        return lowered[x] < lowered[y];
    });
    std::vector<FileEntry> sorted;
    sorted.reserve(entries.size());
    // Every index occurs once in the order, so no entry is moved from twice.
    for (std::size_t i : order) sorted.push_back(std::move(entries[i]));
    entries = std::move(sorted);
}

}  // namespace ryn::files
