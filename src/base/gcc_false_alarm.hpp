#pragma once
// g++ 12 (the compiler of Debian 12) raises some warnings from its optimiser on sound code: it
// follows a moved std::variant or std::optional into branches that cannot run and takes their
// members for unset (-Wmaybe-uninitialized, GCC bug 80635 and its kin), or takes libstdc++'s
// operator+(const char*, std::string&&), inlined into a concatenation such as "[" + text, for an
// overlapping copy (-Wrestrict, GCC bug 105329). Which of them fire depends on the optimisation
// level. Each is silenced around the one statement it arises at, with the reason beside it:
//
//   RYN_GCC_FALSE_ALARM_BEGIN("-Wrestrict")  // "[" + text: GCC bug 105329
//   return "[" + text + "]";
//   RYN_GCC_FALSE_ALARM_END
//
// so a real warning anywhere else in the file is still seen. Other compilers see nothing.
#if defined(__GNUC__) && !defined(__clang__)
#define RYN_GCC_PRAGMA(text) _Pragma(#text)
#define RYN_GCC_FALSE_ALARM_BEGIN(warning) _Pragma("GCC diagnostic push") RYN_GCC_PRAGMA(GCC diagnostic ignored warning)
#define RYN_GCC_FALSE_ALARM_END _Pragma("GCC diagnostic pop")
#else
#define RYN_GCC_FALSE_ALARM_BEGIN(warning)
#define RYN_GCC_FALSE_ALARM_END
#endif
