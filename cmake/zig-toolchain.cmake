# Builds the extensions with zig's C++ compiler for one target triple and glibc version, so a
# wheel built on a new distribution loads on every glibc from that version on, on x86_64 or
# aarch64 alike. zig brings its own glibc stubs and headers for the version named in the target
# and its own C++ runtime, linked in statically (the version script in CMakeLists.txt keeps its
# symbols private), so the host's compilers, libraries and headers play no part.
#
#   TREVIX_ZIG          the zig executable (e.g. from the ziglang package of PyPI)
#   TREVIX_ZIG_TARGET   a zig target: x86_64-linux-gnu.2.17, aarch64-linux-gnu.2.17, ...
#
# Both are read from the environment, which CMake's own compiler checks inherit as well.
# scripts/release.sh sets them; see there for the Python headers of a foreign architecture.
set(_trevix_zig "$ENV{TREVIX_ZIG}")
set(_trevix_target "$ENV{TREVIX_ZIG_TARGET}")
if(NOT _trevix_zig OR NOT EXISTS "${_trevix_zig}")
  message(FATAL_ERROR "zig toolchain: set TREVIX_ZIG to the zig executable (got '${_trevix_zig}')")
endif()
if(NOT _trevix_target MATCHES "^(x86_64|aarch64)-linux-gnu\\.2\\.[0-9]+$")
  message(FATAL_ERROR "zig toolchain: TREVIX_ZIG_TARGET must be <x86_64|aarch64>-linux-gnu.2.<glibc minor> (got '${_trevix_target}')")
endif()
string(REGEX REPLACE "-.*" "" _trevix_arch "${_trevix_target}")

cmake_host_system_information(RESULT _trevix_host_arch QUERY OS_PLATFORM)
if(NOT _trevix_arch STREQUAL _trevix_host_arch)
  # A foreign architecture: nothing built here can run here.
  set(CMAKE_SYSTEM_NAME Linux)
  set(CMAKE_SYSTEM_PROCESSOR ${_trevix_arch})
  set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
endif()

set(CMAKE_C_COMPILER "${_trevix_zig}" cc -target ${_trevix_target})
set(CMAKE_CXX_COMPILER "${_trevix_zig}" c++ -target ${_trevix_target})

# zig links its C++ runtime (libc++, libc++abi) in statically, here for the thread-safe
# initialisation of function-local statics (__cxa_guard_*) alone: the wheels then load on a
# system without any C++ runtime, and CMakeLists.txt's version script keeps its symbols private.
# Its runtime comes with debug information, which the release does not ship (GCC's Release
# build has none either).
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-Wl,--strip-debug")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,--strip-debug")
