#pragma once
// The order of a folder listing: folders first, then names compared after the full Unicode
// lower-case mapping as UTF-8 bytes; names that lower-case alike keep their enumeration order.

#include <span>
#include <vector>

#include "wire/records.hpp"

namespace ryn::files {

using wire::FileEntry;

bool compare_listing_entries(const FileEntry& a, const FileEntry& b);
// Stable; each name is lower-cased once.
void sort_listing_entries(std::vector<FileEntry>& entries);

}  // namespace ryn::files
