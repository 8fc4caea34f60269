#pragma once
// A throw-away certificate authority for the test peers: a CA certificate and a server
// certificate signed by it, valid for the given DNS names and IP addresses. Files are
// PEM, written into a folder of the caller's.
#include <string>
#include <vector>

#include "net/error.h"

namespace peers {

struct TestPki {
  std::string caFile;    // CA certificate (the trust anchor clients load)
  std::string certFile;  // server certificate followed by the CA certificate
  std::string keyFile;   // server key
};

net::Error makeTestPki(const std::string& dir, const std::vector<std::string>& dnsNames,
                       const std::vector<std::string>& ipAddrs, TestPki& out,
                       const std::string& caName = "Nordwick Test CA");

// A new empty folder "<temporary folder>/<prefix>.XXXXXX" for a peer program's test CA
// when its caller names none (never the working folder, which may be a checkout); empty
// when it cannot be made. It stays after the program ends: the agent under test reads
// the CA certificate from it.
std::string freshTempDir(const std::string& prefix);

}  // namespace peers
