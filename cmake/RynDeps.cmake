# Third-party libraries, found once here and used by modules as PkgConfig::<NAME> targets.
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
# The crypto helper's .pc file does not pull in libngtcp2 itself.
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls)
pkg_check_modules(SQLITE REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(LIBAV REQUIRED IMPORTED_TARGET libavcodec libavutil)
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb xcb-shm xcb-randr xcb-xfixes xcb-xtest xcb-damage)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# libyuv is only a benchmark baseline; Debian ships it without a .pc file.
find_library(LIBYUV_LIBRARY yuv)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)

# Standalone Asio is header-only; built with C++20 coroutines and without Boost.
add_library(ryn_asio INTERFACE)
# Asio's recycled handler memory comes from aligned_alloc (freed with free) or from operator new
# (freed with operator delete), chosen by a macro of the standard library that only a standard
# header defines: a file whose first include was an Asio header chose the other way, and memory one
# file's code took was handed back the other way by another's (the sanitizers' "alloc-dealloc
# mismatch"). Every file is told the same.
target_compile_definitions(ryn_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_HAS_STD_ALIGNED_ALLOC=1)
target_link_libraries(ryn_asio INTERFACE Threads::Threads)
# Asio enables co_await under clang only with libc++'s <experimental/coroutine>; clang with
# libstdc++ (the fuzz build) has the standard <coroutine>, which Asio already uses once told.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_definitions(ryn_asio INTERFACE ASIO_HAS_CO_AWAIT=1)
endif()
# The desktop shell: GTK 3 window and tray, WebKitGTK web view.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
