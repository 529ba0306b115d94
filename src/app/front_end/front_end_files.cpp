/*
 * Finds embedded files by exact path with a linear scan and hands them out as views of the
 * embedded bytes, or as string copies through the callback that the desktop shell serves pages
 * from.
 */
#include "app/front_end/front_end_files.hpp"

namespace ryn::app::front_end {

std::optional<std::string_view> front_end_file(std::string_view path) {
    for (const auto& e : front_end_entries()) {
        if (path == e.path) return std::string_view(e.begin, static_cast<std::size_t>(e.end - e.begin));
    }
    return std::nullopt;
}

bool front_end_embedded() { return front_end_file("index.html").has_value(); }

platform::desktop::PageFiles embedded_page_files() {
    return [](std::string_view path) -> std::optional<std::string> {
        auto bytes = front_end_file(path);
        if (!bytes) return std::nullopt;
        return std::string(*bytes);
    };
}

}  // namespace ryn::app::front_end
