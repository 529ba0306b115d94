# Warnings on our own code only; third-party headers come in as SYSTEM. A known false alarm of a
# compiler is silenced at the one place it arises, with the reason beside it.
#
# Warnings are errors (RYN_WERROR) in the project's own builds: the build types its scripts and CI
# use (Debug for the sanitizer tree, Release for the optimised programs people run and the
# package, which is -O2 with a distribution's hardening), configured without flags of one's own.
# Other flags (a developer's RelWithDebInfo, -O3) let g++ raise false alarms of its own at another
# optimisation level; those builds show warnings as warnings and succeed.
if(CMAKE_BUILD_TYPE MATCHES "^(Debug|Release)$" AND "${CMAKE_CXX_FLAGS}" STREQUAL "")
  set(ryn_werror_default ON)
else()
  set(ryn_werror_default OFF)
endif()
option(RYN_WERROR "Treat compiler warnings as errors (default: on for Debug and Release without extra flags)"
  ${ryn_werror_default})
add_library(ryn_warnings INTERFACE)
target_compile_options(ryn_warnings INTERFACE -Wall -Wextra)
if(RYN_WERROR)
  target_compile_options(ryn_warnings INTERFACE -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 at -O2 reports Asio's coroutine frame allocator as a mismatched new/delete pair; the
  # frame is allocated and freed by Asio's own matching operators, so the report is spurious.
  target_compile_options(ryn_warnings INTERFACE -Wno-mismatched-new-delete)
endif()

# Every target that compiles code of ours takes the warnings above: checked once the whole tree is
# read, so a target added without them fails the configuration instead of building unchecked.
function(ryn_targets_below dir out)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    ryn_targets_below("${sub}" below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(ryn_check_warnings_everywhere)
  ryn_targets_below("${CMAKE_SOURCE_DIR}" targets)
  set(unchecked "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.(c|cc|cpp)$")
    get_target_property(links ${target} LINK_LIBRARIES)
    if(sources AND NOT "ryn_warnings" IN_LIST links)
      list(APPEND unchecked ${target})
    endif()
  endforeach()
  if(unchecked)
    message(FATAL_ERROR "Targets built without ryn_warnings (link it PRIVATE): ${unchecked}")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL ryn_check_warnings_everywhere)
