/*
 * Builds a two-level certificate chain in memory and writes it out as PEM. makeTestPki generates
 * two P-256 keys, lets fill set the fields both certificates share, adds what differs between CA
 * and server, signs, and then exports. The CA comes first because its certificate and key sign the
 * server's. Its private key is never written, so a folder's CA cannot issue another certificate in
 * a later run.
 */
#include "tools/peers/test_pki.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

namespace peers {

namespace {

// Owns one GnuTLS handle, so the early error returns of makeTestPki release it. A copy would
// release the same handle twice; helpers therefore take the raw handle.
struct Key {
  gnutls_x509_privkey_t k = nullptr;
  Key() { gnutls_x509_privkey_init(&k); }
  ~Key() { gnutls_x509_privkey_deinit(k); }
};
struct Crt {
  gnutls_x509_crt_t c = nullptr;
  Crt() { gnutls_x509_crt_init(&c); }
  ~Crt() { gnutls_x509_crt_deinit(c); }
};

std::string exportCrt(gnutls_x509_crt_t c) {
  gnutls_datum_t out{};
  if (gnutls_x509_crt_export2(c, GNUTLS_X509_FMT_PEM, &out) < 0) return "";
  // The PEM text is copied because GnuTLS allocated the buffer and it must go back through
  // gnutls_free.
  std::string s(reinterpret_cast<char*>(out.data), out.size);
  gnutls_free(out.data);
  return s;
}

std::string exportKey(gnutls_x509_privkey_t k) {
  gnutls_datum_t out{};
  if (gnutls_x509_privkey_export2(k, GNUTLS_X509_FMT_PEM, &out) < 0) return "";
  std::string s(reinterpret_cast<char*>(out.data), out.size);
  gnutls_free(out.data);
  return s;
}

// GnuTLS errors are negative, and OR keeps the sign bit, so one failed call leaves the result
// negative whatever follows. The caller tests rc < 0 once; the value itself is no longer a usable
// error code.
int fill(gnutls_x509_crt_t c, gnutls_x509_privkey_t key, const std::string& cn, unsigned serial) {
  time_t now = time(nullptr);
  // Big-endian bytes: serial 2 becomes 00 00 00 02. The two certificates need different serials
  // because they share an issuer.
  unsigned char ser[4] = {static_cast<unsigned char>(serial >> 24),
                          static_cast<unsigned char>(serial >> 16),
                          static_cast<unsigned char>(serial >> 8),
                          static_cast<unsigned char>(serial)};
  int rc = 0;
  rc |= gnutls_x509_crt_set_version(c, 3);
  rc |= gnutls_x509_crt_set_serial(c, ser, sizeof(ser));
  // Starting an hour back keeps the certificate valid for a peer whose clock runs slightly behind.
  rc |= gnutls_x509_crt_set_activation_time(c, now - 3600);
  rc |= gnutls_x509_crt_set_expiration_time(c, now + 3650L * 24 * 3600);
  rc |= gnutls_x509_crt_set_dn_by_oid(c, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                      static_cast<unsigned>(cn.size()));
  rc |= gnutls_x509_crt_set_key(c, key);
  return rc;
}

bool writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
  return static_cast<bool>(f);
}

}  // namespace

net::Error makeTestPki(const std::string& dir, const std::vector<std::string>& dnsNames,
                       const std::vector<std::string>& ipAddrs, TestPki& out,
                       const std::string& caName) {
  gnutls_global_init();
  std::filesystem::create_directories(dir);
  Key caKey, srvKey;
  // The macro packs the curve into the bits argument, so generation picks this exact curve rather
  // than one by key size.
  const unsigned bits = GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1);
  if (gnutls_x509_privkey_generate(caKey.k, GNUTLS_PK_ECDSA, bits, 0) < 0 ||
      gnutls_x509_privkey_generate(srvKey.k, GNUTLS_PK_ECDSA, bits, 0) < 0)
    return {net::ErrKind::Other, "pki: key generation failed"};

  Crt ca;
  int rc = fill(ca.c, caKey.k, caName, 1);
  // 1 marks a CA, which verifiers require of an issuer; -1 sets no path length limit.
  rc |= gnutls_x509_crt_set_basic_constraints(ca.c, 1, -1);
  rc |= gnutls_x509_crt_set_key_usage(ca.c, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN);
  rc |= gnutls_x509_crt_set_subject_key_id(ca.c, "\x01\x02\x03\x04", 4);
  // Signing comes last, as it covers the fields set so far. Issuer and subject are the same
  // certificate here, which makes it self-signed.
  if (rc < 0 || gnutls_x509_crt_sign2(ca.c, ca.c, caKey.k, GNUTLS_DIG_SHA256, 0) < 0)
    return {net::ErrKind::Other, "pki: CA certificate failed"};

  Crt srv;
  std::string cn = dnsNames.empty() ? (ipAddrs.empty() ? "localhost" : ipAddrs[0]) : dnsNames[0];
  rc = fill(srv.c, srvKey.k, cn, 2);
  rc |= gnutls_x509_crt_set_basic_constraints(srv.c, 0, -1);
  rc |= gnutls_x509_crt_set_key_usage(srv.c, GNUTLS_KEY_DIGITAL_SIGNATURE);
  rc |= gnutls_x509_crt_set_key_purpose_oid(srv.c, GNUTLS_KP_TLS_WWW_SERVER, 0);
  // APPEND adds to the names already present; without it each call would replace the one before.
  for (const auto& n : dnsNames)
    rc |= gnutls_x509_crt_set_subject_alt_name(srv.c, GNUTLS_SAN_DNSNAME, n.data(),
                                               static_cast<unsigned>(n.size()), GNUTLS_FSAN_APPEND);
  for (const auto& ip : ipAddrs) {
    unsigned char raw[16];
    unsigned len = 0;
    if (inet_pton(AF_INET, ip.c_str(), raw) == 1) len = 4;
    else if (inet_pton(AF_INET6, ip.c_str(), raw) == 1) len = 16;
    if (len)
      rc |= gnutls_x509_crt_set_subject_alt_name(srv.c, GNUTLS_SAN_IPADDRESS, raw, len,
                                                 GNUTLS_FSAN_APPEND);
  }
  if (rc < 0 || gnutls_x509_crt_sign2(srv.c, ca.c, caKey.k, GNUTLS_DIG_SHA256, 0) < 0)
    return {net::ErrKind::Other, "pki: server certificate failed"};

  out.caFile = dir + "/ca.pem";
  out.certFile = dir + "/server.pem";
  out.keyFile = dir + "/server.key";
  std::string caPem = exportCrt(ca.c);
  // The server certificate must precede its issuer in the chain file, as TLS sends the leaf first.
  if (!writeFile(out.caFile, caPem) || !writeFile(out.certFile, exportCrt(srv.c) + caPem) ||
      !writeFile(out.keyFile, exportKey(srvKey.k)))
    return {net::ErrKind::Other, "pki: cannot write files in " + dir};
  return {};
}

std::string freshTempDir(const std::string& prefix) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string tmpl = (base / (prefix + ".XXXXXX")).string();
  // mkdtemp replaces the X's in place, so it needs a writable buffer, and the iterators do not
  // bring the terminating NUL along.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  return ::mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

}  // namespace peers
