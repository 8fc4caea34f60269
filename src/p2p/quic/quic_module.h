#pragma once
/* The C interface of the QUIC module (libagent_quic.so). The module holds everything
 * that touches BoringSSL and ngtcp2; the agent loads it with local symbol binding so
 * that BoringSSL's unversioned symbols never meet OpenSSL 3, which libcurl brings in.
 *
 * Connections: every connection runs one loop thread that drives its UDP socket (or,
 * behind a listener, its share of the listener's socket) and its timers. The calls
 * below block the calling thread; deadlines are absolute CLOCK_MONOTONIC times in
 * nanoseconds, 0 meaning none. Handles are freed by their *_free function; a stream
 * handle may outlive its connection handle (its calls then fail).
 *
 * Return values: 0 on success, -1 on failure with *err filled in. */
#include <stddef.h>
#include <stdint.h>
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <sys/socket.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The interface's version; the agent loads only a module of its own version. A test
 * build may set another one for both sides (-DAGENT_QUIC_API_VERSION=N). */
#ifndef AGENT_QUIC_API_VERSION
#define AGENT_QUIC_API_VERSION 3
#endif

/* Error kinds; the values match the agent's net::ErrKind. */
enum agent_quic_err_kind {
  AGENT_QUIC_OK = 0,
  AGENT_QUIC_E_CLOSED = 1,  /* closed locally */
  AGENT_QUIC_E_EOF = 2,     /* the peer finished the stream */
  AGENT_QUIC_E_TIMEOUT = 3, /* a deadline, the handshake or the idle time-out passed */
  AGENT_QUIC_E_RESET = 4,   /* the peer reset the stream or closed the connection */
  AGENT_QUIC_E_REFUSED = 5,
  AGENT_QUIC_E_TLS = 6,
  AGENT_QUIC_E_DNS = 7,
  AGENT_QUIC_E_INVALID = 8,
  AGENT_QUIC_E_OTHER = 9
};

struct agent_quic_error {
  int kind;
  char text[256];
};

/* Transport settings (the values that reach the peer) and the TLS application
 * protocol. Times in milliseconds, sizes in bytes. */
struct agent_quic_config {
  const uint8_t* alpn; /* one protocol identifier, 1..255 bytes */
  size_t alpn_len;
  uint64_t handshake_timeout_ms;
  uint64_t idle_timeout_ms;
  uint64_t keep_alive_ms; /* a PING after this much quiet; 0: none */
  uint64_t stream_window;
  uint64_t max_stream_window;
  uint64_t conn_window;
  uint64_t max_conn_window;
  uint64_t max_streams_bidi;
  uint64_t max_streams_uni;
};

struct agent_quic_conn_info {
  int handshake_done;
  uint64_t key_updates; /* key updates that took effect, started by either side: the
                           peer's packets arrived under the new generation of keys */
  int ended;            /* the connection is over; end_text says why */
  int peer_closed;      /* the peer sent CONNECTION_CLOSE */
  int peer_app_error;   /* ... with an application error code */
  uint64_t peer_code;
  char peer_reason[256];
  char end_text[256];
  int after_retry; /* the client followed a Retry */
  uint64_t stalled_ms; /* bytes in flight and none acknowledged for this long (0: none in
                          flight): the path carries nothing, though the connection lives */
};

typedef struct agent_quic_conn agent_quic_conn;
typedef struct agent_quic_stream agent_quic_stream;
typedef struct agent_quic_listener agent_quic_listener;

struct agent_quic_api {
  int version;
  /* QUIC v1 Initial keys (RFC 9001 section 5.2) for the client or the server side,
   * derived from the client's first destination connection id. */
  int (*initial_keys)(const uint8_t* dcid, size_t dcid_len, int server_side, uint8_t secret[32],
                      uint8_t key[16], uint8_t iv[12], uint8_t hp[16]);
  /* Header protection mask for AES-based suites: the first 5 bytes of AES-ECB(hp, sample). */
  int (*aes_hp_mask)(const uint8_t* hp, size_t hp_len, const uint8_t sample[16], uint8_t mask[5]);
  /* AEAD_AES_128_GCM seal: out receives plaintext_len + 16 bytes. */
  int (*aes128gcm_seal)(const uint8_t key[16], const uint8_t* nonce, size_t nonce_len,
                        const uint8_t* ad, size_t ad_len, const uint8_t* plaintext,
                        size_t plaintext_len, uint8_t* out);
  /* Makes the process's TLS identity once: a new ECDSA P-256 key and a self-signed
   * certificate (serial 1, empty subject and issuer, both validity times 0001-01-01
   * 00:00:00 UTC, no extensions, ECDSA with SHA-256). Later calls do nothing. */
  int (*tls_identity_init)(void);
  /* The certificate in DER; *der_len receives its length (fails when cap is too small). */
  int (*tls_certificate_der)(uint8_t* der, size_t cap, size_t* der_len);
  /* The next secret of a key update (RFC 9001 section 6.1, "quic ku") for a suite's
   * hash: 32 bytes for SHA-256 suites, 48 for SHA-384. */
  int (*key_update_secret)(int sha384, const uint8_t* secret, size_t secret_len, uint8_t* out);
  /* ChaCha20 header protection mask (RFC 9001 section 5.4.4). */
  int (*chacha_hp_mask)(const uint8_t key[32], const uint8_t sample[16], uint8_t mask[5]);

  /* Client: a QUIC v1 connection from the bound UDP socket fd (borrowed: the caller
   * closes it after conn_free) to remote. Returns once the handshake is complete. */
  int (*conn_dial)(const struct agent_quic_config* cfg, int fd, const struct sockaddr* remote,
                   socklen_t remote_len, int64_t deadline_ns, agent_quic_conn** out,
                   struct agent_quic_error* err);
  /* A new bidirectional stream, waiting until the peer allows one. */
  int (*conn_open_stream)(agent_quic_conn* c, int64_t deadline_ns, agent_quic_stream** out,
                          struct agent_quic_error* err);
  /* The next bidirectional stream the peer opened. */
  int (*conn_accept_stream)(agent_quic_conn* c, int64_t deadline_ns, agent_quic_stream** out,
                            struct agent_quic_error* err);
  /* Sends CONNECTION_CLOSE with an application error code and reason (once) and ends
   * the connection: blocked calls wake up and fail. */
  void (*conn_close)(agent_quic_conn* c, uint64_t app_code, const char* reason, size_t reason_len);
  /* Starts a key update of the 1-RTT keys. */
  int (*conn_update_key)(agent_quic_conn* c, struct agent_quic_error* err);
  void (*conn_info)(agent_quic_conn* c, struct agent_quic_conn_info* info);
  /* Closes (code 0, no reason) when still open, stops the loop thread, frees. */
  void (*conn_free)(agent_quic_conn* c);

  /* Server: accepts connections on the bound UDP socket fd (borrowed). */
  int (*listener_start)(const struct agent_quic_config* cfg, int fd, agent_quic_listener** out,
                        struct agent_quic_error* err);
  /* The next connection whose handshake completed. */
  int (*listener_accept)(agent_quic_listener* l, int64_t deadline_ns, agent_quic_conn** out,
                         struct agent_quic_error* err);
  /* Stops accepting; connections not yet accepted are closed. Accepted ones go on
   * until closed, as long as the socket stays open. */
  void (*listener_close)(agent_quic_listener* l);
  void (*listener_free)(agent_quic_listener* l);

  /* n > 0 bytes, or an error (AGENT_QUIC_E_EOF after the peer's FIN). */
  int (*stream_read)(agent_quic_stream* s, void* buf, size_t len, int64_t deadline_ns, size_t* n,
                     struct agent_quic_error* err);
  /* Queues all len bytes unless an error stops it; *n tells how many were taken. */
  int (*stream_write)(agent_quic_stream* s, const void* buf, size_t len, int64_t deadline_ns,
                      size_t* n, struct agent_quic_error* err);
  /* Ends the sending side after the queued bytes (FIN) and stops reading; blocked
   * calls fail with AGENT_QUIC_E_CLOSED. */
  void (*stream_close)(agent_quic_stream* s);
  int64_t (*stream_id)(agent_quic_stream* s);
  void (*stream_free)(agent_quic_stream* s);
};

typedef const struct agent_quic_api* (*agent_quic_get_api_fn)(void);
const struct agent_quic_api* agent_quic_get_api(void);

#ifdef __cplusplus
}
#endif
