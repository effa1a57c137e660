// Copyright korvane authors.
//
// Network byte accounting. The socket transports are wrapped: a socket stream
// created while a profile runs gets a copy of its operations whose read and write
// count the bytes moved. Plain sockets count into the profile's totals directly;
// sockets of a TLS provider count into pending totals that the next closing frame
// takes over (the profiler's frame end does that). Streams created while no
// profile runs keep their operations and are never counted.

#include <cstring>

#include "src/engine_log.h"
#include "src/instrument/instrument_internal.h"
#include "src/profiler/profiler.h"

namespace {

struct NetworkState {
  bool tls;  // a TLS provider serves the socket transports
  php_stream_transport_factory saved_tcp;
  php_stream_transport_factory saved_ssl;
  // The engine's socket operations, taken from the first stream the wrappers see,
  // and the counting copy that replaces them.
  const php_stream_ops *saved_ops;
  php_stream_ops counting_ops;
};
NetworkState g_network = {};

inline bool NetworkProfiling() {
  return (KORVANE_G(state) & KVN_STATE_PROFILING) &&
         (KORVANE_G(profiling_flags) & KVN_FLAG_NETWORK);
}

ssize_t kvn_counting_write(php_stream *stream, const char *buffer, size_t count) {
  ssize_t n = g_network.saved_ops->write(stream, buffer, count);
  if (n > 0 && NetworkProfiling()) kvn_prof.nw_out += static_cast<uint64_t>(n);
  return n;
}

ssize_t kvn_counting_read(php_stream *stream, char *buffer, size_t count) {
  ssize_t n = g_network.saved_ops->read(stream, buffer, count);
  if (n > 0 && NetworkProfiling()) kvn_prof.nw_in += static_cast<uint64_t>(n);
  return n;
}

ssize_t kvn_counting_ssl_write(php_stream *stream, const char *buffer, size_t count) {
  ssize_t n = g_network.saved_ops->write(stream, buffer, count);
  if (n > 0 && NetworkProfiling()) kvn_prof.nw_out_pending += static_cast<uint64_t>(n);
  return n;
}

ssize_t kvn_counting_ssl_read(php_stream *stream, char *buffer, size_t count) {
  ssize_t n = g_network.saved_ops->read(stream, buffer, count);
  if (n > 0 && NetworkProfiling()) kvn_prof.nw_in_pending += static_cast<uint64_t>(n);
  return n;
}

// Gives a stream made during a profile the counting operations. The first such
// stream supplies the operations table that is copied; a stream of any other
// operations is left alone.
void Count(php_stream *stream) {
  if (stream == nullptr || !(KORVANE_G(state) & KVN_STATE_PROFILING)) return;
  if (g_network.saved_ops == nullptr) {
    g_network.saved_ops = stream->ops;
    g_network.counting_ops = *stream->ops;
    g_network.counting_ops.write = g_network.tls ? kvn_counting_ssl_write : kvn_counting_write;
    g_network.counting_ops.read = g_network.tls ? kvn_counting_ssl_read : kvn_counting_read;
  }
  if (stream->ops == g_network.saved_ops) stream->ops = &g_network.counting_ops;
}

php_stream *kvn_transport_factory(const char *proto, size_t protolen, const char *resourcename,
                                  size_t resourcenamelen, const char *persistent_id, int options,
                                  int flags, struct timeval *timeout,
                                  php_stream_context *context STREAMS_DC) {
  php_stream *stream =
      g_network.saved_tcp(proto, protolen, resourcename, resourcenamelen, persistent_id, options,
                          flags, timeout, context STREAMS_CC);
  Count(stream);
  return stream;
}

php_stream *kvn_ssl_transport_factory(const char *proto, size_t protolen, const char *resourcename,
                                      size_t resourcenamelen, const char *persistent_id,
                                      int options, int flags, struct timeval *timeout,
                                      php_stream_context *context STREAMS_DC) {
  php_stream *stream =
      g_network.saved_ssl(proto, protolen, resourcename, resourcenamelen, persistent_id, options,
                          flags, timeout, context STREAMS_CC);
  Count(stream);
  return stream;
}

php_stream_transport_factory Registered(const char *name) {
  return reinterpret_cast<php_stream_transport_factory>(
      zend_hash_str_find_ptr(php_stream_xport_get_hash(), name, strlen(name)));
}

bool IsRegistered(const char *name) { return Registered(name) != nullptr; }

void Reregister(const char *name, php_stream_transport_factory factory) {
  php_stream_xport_unregister(name);
  php_stream_xport_register(name, factory);
}

// Registers the factories under the transport names of the socket streams. Other
// names (such as TLS 1.3's) keep their factory.
void kvn_register_transports(php_stream_transport_factory ssl, php_stream_transport_factory tcp) {
  if (!IsRegistered("ssl")) {
    php_stream_xport_register("tcp", tcp);
    return;
  }
  php_stream_xport_register("ssl", ssl);
  if (IsRegistered("sslv3")) Reregister("sslv3", ssl);
  php_stream_xport_register("tls", ssl);
  php_stream_xport_register("tlsv1.0", ssl);
  php_stream_xport_register("tcp", ssl);
  if (IsRegistered("sslv2")) Reregister("sslv2", ssl);
  if (IsRegistered("tlsv1.1")) {
    php_stream_xport_register("tlsv1.1", ssl);
    php_stream_xport_register("tlsv1.2", ssl);
  }
}

}  // namespace

void kvn_network_enable() {
  g_network.saved_tcp = Registered("tcp");
  g_network.saved_ssl = Registered("ssl");
  g_network.tls = g_network.saved_ssl != nullptr;
  if (g_network.saved_tcp == nullptr && !g_network.tls) {
    KVN_LOG(korvane::ext::kLogError,
            "Can't find the tcp transport, network bytes will not be counted");
    return;
  }
  if (g_network.tls && g_network.saved_tcp == nullptr) g_network.saved_tcp = g_network.saved_ssl;
  kvn_register_transports(kvn_ssl_transport_factory, kvn_transport_factory);
}

void kvn_network_restore() {
  if (g_network.saved_tcp == nullptr) return;
  kvn_register_transports(g_network.saved_ssl, g_network.saved_tcp);
  g_network.saved_tcp = g_network.saved_ssl = nullptr;
}
