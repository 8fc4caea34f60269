# Cross build for 64-bit Windows with Debian's MinGW-w64 (the "posix" thread model, which
# std::thread and std::mutex need):
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# Libraries built for Windows are looked for under AGENT_WINDOWS_PREFIX (a -D option or
# the environment variable; scripts/windows-deps.sh prints the one it builds), under
# /usr/x86_64-w64-mingw32 and under the folders of CMAKE_PREFIX_PATH (a vcpkg tree, for
# example <vcpkg>/installed/x64-mingw-static). Programs link the compiler's runtime statically,
# so they need no DLL beside the system's.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_agent_triple x86_64-w64-mingw32)

find_program(CMAKE_C_COMPILER NAMES ${_agent_triple}-gcc-posix ${_agent_triple}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${_agent_triple}-g++-posix ${_agent_triple}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${_agent_triple}-windres REQUIRED)

if(NOT AGENT_WINDOWS_PREFIX)
  set(AGENT_WINDOWS_PREFIX "$ENV{AGENT_WINDOWS_PREFIX}")
endif()
# The checks of try_compile() see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES AGENT_WINDOWS_PREFIX)
set(CMAKE_FIND_ROOT_PATH ${AGENT_WINDOWS_PREFIX} /usr/${_agent_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config of the host must not answer for Windows libraries.
if(AGENT_WINDOWS_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${AGENT_WINDOWS_PREFIX}/lib/pkgconfig:/usr/${_agent_triple}/lib/pkgconfig")
else()
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/${_agent_triple}/lib/pkgconfig")
endif()
set(ENV{PKG_CONFIG_PATH} "")

# Windows 10 and later: the IP Helper notifications and IsWow64Process2 are declared.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE)
# zlib's static library (libz-mingw-w64-dev): the import library libz.dll.a, which
# FindZLIB prefers, would make the program need zlib1.dll, which Windows lacks.
if(EXISTS /usr/${_agent_triple}/lib/libz.a AND NOT ZLIB_LIBRARY)
  set(ZLIB_LIBRARY /usr/${_agent_triple}/lib/libz.a CACHE FILEPATH "zlib, static")
endif()
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
