# Warnings are errors on our own code only; third-party headers come in as SYSTEM. Every build of
# the project (the optimised one people run, the sanitizer one, the package, the fuzz targets)
# fails on any warning, so none reaches a user's terminal; a known false alarm of a compiler is
# silenced where it arises, with the reason beside it.
add_library(ryn_warnings INTERFACE)
target_compile_options(ryn_warnings INTERFACE -Wall -Wextra -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 at -O2 reports Asio's coroutine frame allocator as a mismatched new/delete pair; the
  # frame is allocated and freed by Asio's own matching operators, so the report is spurious.
  target_compile_options(ryn_warnings INTERFACE -Wno-mismatched-new-delete)
endif()

# Known false alarms of g++ 12 (Debian 12 ships 12.2) at -O2, each silenced for the one file it
# arises in, as "warning:file":
#  - restrict: libstdc++'s operator+(const char*, std::string&&), inlined into a concatenation such
#    as "[" + text, is taken for an overlapping copy (GCC bug 105329, mended in later releases);
#  - maybe-uninitialized: a std::variant moved (a Result) or a std::string assigned is followed into
#    branches that cannot run, and its members taken for unset (GCC bug 80635 and its kin).
set(RYN_GCC12_FALSE_ALARMS
  "maybe-uninitialized:src/app/commands/file_commands.cpp"
  "maybe-uninitialized:src/host/session/input_filter.cpp"
  "maybe-uninitialized:src/viewer/connect/session_start.cpp"
  "maybe-uninitialized:tests/app/commands/command_error_json_test.cpp"
  "restrict:src/app/hosting/host_state.cpp"
  "restrict:src/app/settings/settings_load.cpp"
  "restrict:tests/app/audit/audit_log_test.cpp"
  "restrict:tests/files/host/listing_test.cpp"
  "restrict:tests/files/host/transfer_test.cpp"
  "restrict:tests/files/name_rules_test.cpp"
  "restrict:tests/files/viewer/viewer_transfer_test.cpp"
  "restrict:tests/host/session/input_filter_test.cpp"
  "restrict:tests/identity/fingerprint_test.cpp"
  "restrict:tests/identity/known_hosts_test.cpp"
  "restrict:tests/logs/text_log_test.cpp"
  "restrict:tests/rendezvous/failures_test.cpp"
)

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
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      continue()
    endif()
    get_target_property(dir ${target} SOURCE_DIR)
    foreach(source IN LISTS sources)
      get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${dir}")
      file(RELATIVE_PATH path "${CMAKE_SOURCE_DIR}" "${path}")
      foreach(alarm IN LISTS RYN_GCC12_FALSE_ALARMS)
        string(REPLACE ":" ";" alarm_parts "${alarm}")
        list(GET alarm_parts 0 warning)
        list(GET alarm_parts 1 file)
        if(path STREQUAL file)
          set_property(SOURCE "${source}" TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS -Wno-${warning})
        endif()
      endforeach()
    endforeach()
  endforeach()
  if(unchecked)
    message(FATAL_ERROR "Targets built without ryn_warnings (link it PRIVATE): ${unchecked}")
  endif()
  # A file that was removed or moved must not leave its entry behind.
  foreach(alarm IN LISTS RYN_GCC12_FALSE_ALARMS)
    string(REGEX REPLACE "^[^:]*:" "" file "${alarm}")
    if(NOT EXISTS "${CMAKE_SOURCE_DIR}/${file}")
      message(FATAL_ERROR "RYN_GCC12_FALSE_ALARMS names a file that does not exist: ${alarm}")
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL ryn_check_warnings_everywhere)
