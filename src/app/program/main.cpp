// The t-vano program: everything it does starts in the shell's run function.
#include "app/shell/run.hpp"

int main(int argc, char** argv) { return ryn::app::run(argc, argv); }
