# Warnings are errors on our own code only; third-party headers come in as SYSTEM.
add_library(ryn_warnings INTERFACE)
target_compile_options(ryn_warnings INTERFACE -Wall -Wextra -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 at -O2 reports Asio's coroutine frame allocator as a mismatched new/delete pair; the
  # frame is allocated and freed by Asio's own matching operators, so the report is spurious.
  target_compile_options(ryn_warnings INTERFACE -Wno-mismatched-new-delete)
endif()
if(RYN_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # With the sanitizers' instrumentation at -O2, g++ 12's flow-based warnings report values that
  # are always set (moved-from variants, vectors) as maybe-uninitialized; the normal build keeps them.
  target_compile_options(ryn_warnings INTERFACE -Wno-maybe-uninitialized)
endif()
