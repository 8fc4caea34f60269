#pragma once
// The QUIC module built into an executable. The build assembles the module file into
// an object of the executable (agent_embed_quic_module in src/p2p/quic/CMakeLists.txt),
// whose start-up registers the image here before main runs. Executables without one
// (tests, tools) name a module file in $AGENT_QUIC_MODULE instead. On Windows the
// module's code is linked into the program, whose start-up registers its interface table.
struct agent_quic_api;

namespace p2p {

// Called once by the built-in image's start-up code; p2p::quicModule loads the image.
void registerQuicModuleImage(const unsigned char* begin, const unsigned char* end);

#ifdef _WIN32
// Called once by the linked-in module's start-up code (Windows).
void registerQuicModuleApi(const agent_quic_api* api);
#endif

}  // namespace p2p
