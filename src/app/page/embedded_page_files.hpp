#pragma once
// The table the build generates from the front end's built files (frontend/dist).

#include <cstddef>

namespace ryn::app::detail {

struct EmbeddedPageFile {
    const char* path;  // relative to the page's root, with "/"; null ends the table
    const unsigned char* data;
    std::size_t size;
};

extern const EmbeddedPageFile kEmbeddedPageFiles[];

}  // namespace ryn::app::detail
