# Warnings are errors on our own code only; third-party headers come in as SYSTEM.
add_library(ryn_warnings INTERFACE)
target_compile_options(ryn_warnings INTERFACE -Wall -Wextra -Werror)
