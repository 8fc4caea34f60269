# Cross build for 64-bit Windows with Debian's MinGW-w64 (the "posix" thread model, which
# std::thread and std::mutex need):
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# Libraries built for Windows are looked for under /usr/x86_64-w64-mingw32 and under
# the folders of CMAKE_PREFIX_PATH (a vcpkg tree, for example
# <vcpkg>/installed/x64-mingw-static). Programs link the compiler's runtime statically,
# so they need no DLL beside the system's.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_agent_triple x86_64-w64-mingw32)

find_program(CMAKE_C_COMPILER NAMES ${_agent_triple}-gcc-posix ${_agent_triple}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${_agent_triple}-g++-posix ${_agent_triple}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${_agent_triple}-windres REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${_agent_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config of the host must not answer for Windows libraries.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/${_agent_triple}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Windows 10 and later: the IP Helper notifications and IsWow64Process2 are declared.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
