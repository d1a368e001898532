// A relay on loopback between an RTP sender and its receiver that loses the
// datagrams a test picks, and the plain UDP sockets it is made of.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <memory>

#include "wire.h"

namespace lanav::rtp::test {

inline sockaddr_in loopback(std::uint16_t port, const char* ip = "127.0.0.1") {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  a.sin_port = htons(port);
  return a;
}

struct Socket {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  Socket() {
    // Room for a burst that arrives while the relay is not looking.
    const int room = 1 << 21;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  }
  Socket(const Socket&) = delete;
  ~Socket() { ::close(fd); }
  bool bind(std::uint16_t port) {
    const sockaddr_in a = loopback(port);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  }
  std::uint16_t port() const {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
  }
  void send(Bytes b, const sockaddr_in& to) const {
    ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
};

// Forwards RTP (port P) and RTCP (P + 1) from the sender to the receiver, and
// whatever comes back to where the sender's datagrams came from.
// `drop(bytes)` picks the RTP datagrams that get lost.
class Relay {
 public:
  explicit Relay(std::uint16_t receiver_port) {
    for (int attempt = 0; attempt < 32 && !bound_; ++attempt) {
      channels_[0] = std::make_unique<Channel>();
      channels_[1] = std::make_unique<Channel>();
      bound_ = channels_[0]->front.bind(0) && channels_[0]->front.port() < 65535 &&
               channels_[1]->front.bind(static_cast<std::uint16_t>(channels_[0]->front.port() + 1));
    }
    for (int k = 0; k < 2; ++k) {
      channels_[k]->back.bind(0);
      channels_[k]->target = loopback(static_cast<std::uint16_t>(receiver_port + k));
    }
  }
  bool bound() const { return bound_; }
  std::uint16_t port() const { return channels_[0]->front.port(); }
  std::function<bool(Bytes)> drop = [](Bytes) { return false; };

  void pump() {
    std::array<std::uint8_t, 2048> buffer;
    for (int k = 0; k < 2; ++k) {
      Channel& c = *channels_[k];
      sockaddr_in from{};
      socklen_t n = sizeof from;
      ssize_t got;
      while ((got = ::recvfrom(c.front.fd, buffer.data(), buffer.size(), 0,
                               reinterpret_cast<sockaddr*>(&from), &n)) >= 0) {
        c.peer = from;
        const Bytes b(buffer.data(), static_cast<std::size_t>(got));
        if (k == 1 || !drop(b)) c.back.send(b, c.target);
      }
      while ((got = ::recv(c.back.fd, buffer.data(), buffer.size(), 0)) >= 0)
        c.front.send(Bytes(buffer.data(), static_cast<std::size_t>(got)), c.peer);
    }
  }

 private:
  struct Channel {
    Socket front, back;
    sockaddr_in target{}, peer{};
  };
  std::array<std::unique_ptr<Channel>, 2> channels_;
  bool bound_ = false;
};

}  // namespace lanav::rtp::test
