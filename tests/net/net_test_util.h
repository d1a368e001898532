// Helpers for the transport tests: real UDP sockets on loopback.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "network.h"
#include "params.h"
#include "transceive.h"

namespace lanav::test {

// A file descriptor that closes itself.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline std::uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error(std::string("getsockname: ") + std::strerror(errno));
  return ntohs(a.sin_port);
}

// A UDP socket bound to 127.0.0.1 on a free port with a large receive
// buffer; collects what the library sends there.
class UdpSink {
 public:
  UdpSink() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    const int big = 8 << 20;
    setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    const sockaddr_in a = loopback(0);
    if (bind(fd_.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
    port_ = port_of(fd_.get());
  }
  std::uint16_t port() const { return port_; }
  // The channel that makes the library use this sink's port for `media`.
  int channel(int media) const { return port_ - kBasePort - media; }

  // Every datagram queued so far, each at its real length (loopback queues a
  // datagram before sendto returns, so nothing is still in flight).
  std::vector<std::vector<uchar>> drain() {
    std::vector<std::vector<uchar>> out;
    std::vector<uchar> buf(65536);
    for (;;) {
      const ssize_t n = recv(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC);
      if (n < 0) break;
      out.emplace_back(buf.begin(), buf.begin() + n);
    }
    return out;
  }

 private:
  Fd fd_;
  std::uint16_t port_;
};

// Parameter records released by their close function.
struct TxParamDeleter {
  void operator()(Parameters* p) const { close_TxVidParam(p); }
};
struct RxParamDeleter {
  void operator()(Parameters* p) const { close_RxVidParam(p); }
};
struct TransmitDeleter {
  void operator()(TransceiveState* t) const { close_transmit(t); }
};
struct ReceiveDeleter {
  void operator()(TransceiveState* t) const { close_receive(t); }
};
using TxParams = std::unique_ptr<Parameters, TxParamDeleter>;
using RxParams = std::unique_ptr<Parameters, RxParamDeleter>;
using Transmitter = std::unique_ptr<TransceiveState, TransmitDeleter>;
using Receiver = std::unique_ptr<TransceiveState, ReceiveDeleter>;

inline void set_hosts(Parameters& p, const std::vector<std::string>& hosts) {
  p.hostnameknt = static_cast<int>(hosts.size());
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    std::strncpy(p.hostname[i], hosts[i].c_str(), kHostNameSize - 1);
    p.hostname[i][kHostNameSize - 1] = '\0';
  }
}

// Sets `verbose` for one scope.
class Verbose {
 public:
  explicit Verbose(int on = 1) : old_(verbose) { verbose = on; }
  ~Verbose() { verbose = old_; }
  Verbose(const Verbose&) = delete;
  Verbose& operator=(const Verbose&) = delete;

 private:
  int old_;
};

inline PacketHeader header_of(const std::vector<uchar>& d) {
  return decode_header(ConstWireHeader(d.data(), kHeaderSize));
}

}  // namespace lanav::test
