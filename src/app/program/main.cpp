// The t-vano program: everything it does starts in the shell's run function; the command surface
// answers the page, which is the embedded front end.
#include "app/commands/command_surface.hpp"
#include "app/front_end/front_end_files.hpp"
#include "app/shell/run.hpp"

int main(int argc, char** argv) {
    ryn::app::shell::RunOptions options;
    options.commands = ryn::app::commands::make_command_surface;
    if (ryn::app::front_end::front_end_embedded()) options.front_end = ryn::app::front_end::embedded_page_files();
    return ryn::app::shell::run(argc, argv, std::move(options));
}
