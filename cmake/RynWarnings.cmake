# Warnings are errors on our own code only; third-party headers come in as SYSTEM.
add_library(ryn_warnings INTERFACE)
target_compile_options(ryn_warnings INTERFACE -Wall -Wextra -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 at -O2 reports Asio's coroutine frame allocator as a mismatched new/delete pair; the
  # frame is allocated and freed by Asio's own matching operators, so the report is spurious.
  target_compile_options(ryn_warnings INTERFACE -Wno-mismatched-new-delete)
  # g++ 12's flow-based warnings misfire inside libstdc++ once inlined at -O2 and above (string
  # concatenation as -Wrestrict, moved-from variants and vectors as maybe-uninitialized). They stay
  # visible as warnings, but must not fail optimised or instrumented builds.
  target_compile_options(ryn_warnings INTERFACE
    -Wno-error=maybe-uninitialized -Wno-error=restrict -Wno-error=stringop-overflow
    -Wno-error=array-bounds -Wno-error=free-nonheap-object)
endif()
