# Build options that carry 64-digit hexadecimal values (an Ed25519 public key, a SHA-256 digest)
# into the program: declared as a cache string, each value stripped of blanks and checked, so a
# mistyped value fails the configuration instead of building a program that trusts nothing.
#
#   ryn_hex64_option(<option> <out-var> "<description>" "<what one value is>" [LIST])
#
# sets <out-var> to the checked values as given (none when the option is empty); with LIST the
# option holds any number of values separated by ";" or ",", without it at most one.
function(ryn_hex64_option option out description what)
  cmake_parse_arguments(H "LIST" "" "" ${ARGN})
  set(${option} "" CACHE STRING "${description}")
  if(H_LIST)
    string(REPLACE "," ";" values "${${option}}")
  else()
    string(REPLACE ";" "," values "${${option}}")
  endif()
  set(checked "")
  foreach(value IN LISTS values)
    string(STRIP "${value}" value)
    if(value STREQUAL "")
      continue()
    endif()
    if(NOT value MATCHES "^[0-9a-fA-F]+$")
      message(FATAL_ERROR "${option}: '${value}' is not ${what} (hexadecimal)")
    endif()
    string(LENGTH "${value}" length)
    if(NOT length EQUAL 64)
      message(FATAL_ERROR "${option}: ${what} has 64 hexadecimal digits")
    endif()
    list(APPEND checked "${value}")
  endforeach()
  set(${out} "${checked}" PARENT_SCOPE)
endfunction()
