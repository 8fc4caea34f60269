#pragma once
// The QUIC module built into an executable. The build assembles the module file into
// an object of the executable (agent_embed_quic_module in src/p2p/quic/CMakeLists.txt),
// whose start-up registers the image here before main runs. Executables without one
// (tests, tools) name a module file in $AGENT_QUIC_MODULE instead.
namespace p2p {

// Called once by the built-in image's start-up code; p2p::quicModule loads the image.
void registerQuicModuleImage(const unsigned char* begin, const unsigned char* end);

}  // namespace p2p
