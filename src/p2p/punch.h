#pragma once
// UDP hole punching: after agent and box have swapped their public UDP addresses, both
// send small datagrams to each other from the very port whose public address they
// announced ("PUNCH", answered by "ACK", answered by "OK") until each has heard the
// other. That opens the NAT mappings on both sides for the QUIC connection.
#include <chrono>
#include <string>

#include "net/error.h"
#include "net/sync.h"
#include "p2p/stun.h"

namespace p2p {

inline constexpr std::chrono::milliseconds kPunchResend{500};  // resend after this silence

// A free local UDP port: the port the system assigns to a socket on 0.0.0.0 (0 when
// no socket can be opened). The socket is closed again.
int PickValidUDPPort();

// Punches from the local socket address (as GetPublicIP returns it) towards the peer's
// public address text until the exchange completes (no error), the time limit passes
// (error text "timeout"), cancel is raised (the cancellation error) or a socket error
// ends it. Only datagrams whose source text equals peerAddr take part, so the peer
// address must be in canonical IP form. A host name is resolved with resolve (the
// deployment's resolvers by default) only to send to it.
net::Error UDPPunch(const net::Event& cancel, const std::string& localAddr,
                    const std::string& peerAddr, std::chrono::milliseconds timeLimit,
                    const stun::ResolveFn& resolve = stun::resolveWithSettings);

}  // namespace p2p
