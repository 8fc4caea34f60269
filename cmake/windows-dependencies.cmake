# A Windows build (docs/windows.md) looks for every library before the first REQUIRED
# lookup of the top-level CMakeLists.txt, and names all those that are missing at once,
# with the vcpkg port that provides each.
set(_agent_missing "")
macro(_agent_need found what)
  if(NOT ${found})
    list(APPEND _agent_missing "${what}")
  endif()
endmacro()

find_package(CURL QUIET)
_agent_need(CURL_FOUND "libcurl (vcpkg port curl)")
find_package(ZLIB QUIET)
_agent_need(ZLIB_FOUND "zlib (vcpkg port zlib, Debian: libz-mingw-w64-dev)")
find_package(nlohmann_json 3.10 QUIET)
_agent_need(nlohmann_json_FOUND "nlohmann-json 3.10 or later (vcpkg port nlohmann-json)")
if(AGENT_WITH_WINDOW)
  find_package(Qt6 QUIET COMPONENTS Widgets)
  _agent_need(Qt6Widgets_FOUND "Qt 6 Widgets with the windows platform plugin (vcpkg port qtbase; or -DAGENT_WITH_WINDOW=OFF)")
endif()
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(GNUTLS QUIET gnutls)
  pkg_check_modules(CARES QUIET libcares)
  pkg_check_modules(BROTLI QUIET libbrotlienc libbrotlidec)
endif()
_agent_need(PKG_CONFIG_FOUND "pkg-config (the libraries below are found through it)")
_agent_need(GNUTLS_FOUND "GnuTLS (vcpkg port libgnutls, MinGW triplets only)")
_agent_need(CARES_FOUND "c-ares (vcpkg port c-ares)")
_agent_need(BROTLI_FOUND "Brotli (vcpkg port brotli)")

# The QUIC module (optional: without it the direct path runs over UDP without QUIC).
find_path(AGENT_BORINGSSL_INCLUDE openssl/base.h)
find_path(AGENT_NGTCP2_INCLUDE ngtcp2/ngtcp2_crypto_boringssl.h)
set(_agent_quic_missing "")
if(NOT AGENT_BORINGSSL_INCLUDE)
  list(APPEND _agent_quic_missing "BoringSSL (vcpkg port boringssl)")
endif()
if(NOT AGENT_NGTCP2_INCLUDE)
  list(APPEND _agent_quic_missing "ngtcp2 with its BoringSSL crypto helper")
endif()

if(_agent_missing OR _agent_quic_missing)
  set(_text "")
  foreach(_m ${_agent_missing})
    string(APPEND _text "\n  - ${_m}")
  endforeach()
  foreach(_m ${_agent_quic_missing})
    string(APPEND _text "\n  - ${_m} [QUIC module]")
  endforeach()
endif()
if(_agent_missing)
  message(FATAL_ERROR "Windows build: these libraries for Windows were not found "
                      "(searched under CMAKE_PREFIX_PATH=\"${CMAKE_PREFIX_PATH}\" and "
                      "${CMAKE_FIND_ROOT_PATH}):${_text}\nSee docs/windows.md.")
elseif(_agent_quic_missing)
  message(STATUS "Windows build without the QUIC module:${_text}")
endif()

# The libraries found through pkg-config are static: their targets take the flags of
# `pkg-config --static` (the libraries they need in turn). GnuTLS's header marks its
# functions as DLL imports unless GNUTLS_INTERNAL_BUILD is defined; c-ares's static
# flags carry CARES_STATICLIB.
function(agent_windows_static_links)
  foreach(_p ${ARGN})
    set_target_properties(PkgConfig::${_p} PROPERTIES
      INTERFACE_LINK_LIBRARIES "${${_p}_STATIC_LDFLAGS}"
      INTERFACE_COMPILE_OPTIONS "${${_p}_STATIC_CFLAGS_OTHER}")
  endforeach()
  if(TARGET PkgConfig::GNUTLS)
    set_property(TARGET PkgConfig::GNUTLS APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS GNUTLS_INTERNAL_BUILD)
  endif()
endfunction()
