// RTP sessions over UDP (IPv4): a sender and a receiver, each a pair of
// non-blocking sockets (RTP on a port, RTCP on the next) that a program's
// own poll loop drives: wait for the descriptors or until next_wakeup(), then
// call service(now).
//
// The sender sends each RTP packet it is given (whole, as a packetizer made
// it) to every destination, keeps a copy, answers requests for lost packets
// with retransmission packets (to the asking host, or to the group when the
// destinations are multicast), sends sender reports about once a second,
// measures the round trip from receiver reports and raises a flag when a
// receiver asks for a key frame.
//
// The receiver keeps to one sender (the first heard, until it has been silent
// for a while), puts its packets through the jitter buffer, and sends
// receiver reports, requests for missing packets and key-frame requests to
// the sender's RTCP address (where its sender reports come from; before the
// first one, the RTP source's port + 1).
//
// A receiving loop, in short:
//   poll({rtp_fd(), rtcp_fd(), ...}, until next_wakeup());
//   receiver->service(now);
//   while (receiver->next(now, delivery)) depacketizer(delivery);
#pragma once

#include <netinet/in.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "history.h"
#include "jitter.h"
#include "stats.h"
#include "wire.h"

namespace lanav::rtp {

inline constexpr std::uint16_t kDefaultPort = 5004;

// Optional diagnostics: one line per retransmission, key-frame request etc.
using LogFunction = std::function<void(const std::string&)>;

struct SenderConfig {
  std::vector<sockaddr_in> destinations;  // RTP address of each; RTCP goes to its port + 1
  std::uint16_t local_port = 0;           // own RTP port (RTCP on + 1); 0: any free pair
  int ttl = 1;                            // for multicast destinations
  bool multicast_loop = true;             // multicast also to this host's own receivers
  in_addr multicast_interface{htonl(INADDR_ANY)};
  std::uint32_t clock_rate = 90000;
  std::uint8_t rtx_payload_type = 97;
  std::size_t history_packets = 1024;
  // Larger packets are refused, so that none is cut into IP fragments; a
  // retransmission is 2 bytes longer than its original.
  std::size_t max_packet = 1200;
  std::string cname = "lanav";
  Duration report_interval = std::chrono::seconds(1);
};

struct SenderCounts {
  std::uint64_t packets = 0;
  std::uint64_t octets = 0;         // payload bytes
  std::uint64_t send_failures = 0;  // sendto calls that failed (see error())
  std::uint64_t retransmitted = 0;  // retransmission packets sent
  std::uint64_t not_kept = 0;       // asked for but no longer (or never) in the history
  std::uint64_t key_frames_asked = 0;
  std::uint64_t stray = 0;  // datagrams that came to the RTP socket, where none belong
};

class Sender {
 public:
  // Opens the sockets; on failure returns nothing and says why in `error`.
  static std::unique_ptr<Sender> open(const SenderConfig& config, std::string& error);
  ~Sender();  // says goodbye (BYE) to the destinations
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  int rtp_fd() const;
  int rtcp_fd() const;
  std::uint16_t port() const;  // own RTP port

  // Sends one RTP packet to every destination and keeps a copy. False when
  // the packet is malformed or too large, or a send failed (error() says why).
  // RTCP is this session's own business: a packetizer's sender reports
  // (looks_like_rtcp()) are not for this function.
  bool send(Bytes packet, Time now);
  // Reads the RTCP that arrived and answers it; sends a sender report when due.
  void service(Time now);
  Time next_wakeup() const;

  // True once after a receiver asked for a key frame: make the next frame one.
  bool take_key_frame_request();
  std::optional<Duration> round_trip() const;
  const SenderCounts& counts() const;
  const std::string& error() const;
  void set_log(LogFunction log);

  struct State;

 private:
  explicit Sender(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

struct ReceiverConfig {
  std::uint16_t port = kDefaultPort;        // RTP; RTCP on port + 1; 0: any free pair
  std::optional<in_addr> group;             // a multicast group to join
  in_addr interface { htonl(INADDR_ANY) };  // where to join it
  std::uint32_t clock_rate = 90000;
  std::uint8_t rtx_payload_type = 97;
  JitterConfig jitter;
  // Video: ask for a key frame when a packet is given up, and ask at once for
  // a frame's missing last packet (JitterConfig::frames_end_with_marker).
  bool video = true;
  std::string cname = "lanav";
  Duration report_interval = std::chrono::seconds(1);
  Duration sender_timeout = std::chrono::seconds(2);  // silence before another sender is taken
};

struct ReceiverCounts {
  std::uint64_t malformed = 0;         // datagrams that are not RTP / RTCP
  std::uint64_t other_senders = 0;     // packets of senders other than the one kept to
  std::uint64_t key_frames_asked = 0;  // PLIs sent
  std::uint64_t send_failures = 0;
};

class Receiver {
 public:
  static std::unique_ptr<Receiver> open(const ReceiverConfig& config, std::string& error);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  int rtp_fd() const;
  int rtcp_fd() const;
  std::uint16_t port() const;

  // Reads what arrived, sends requests and reports that are due.
  void service(Time now);
  Time next_wakeup() const;

  // The next packet or gap in order (see JitterBuffer::next). A gap asks for
  // a key frame when the configuration says so.
  bool next(Time now, Delivery& out, bool due = false);
  // Asks the sender for a key frame (at most once per two round trips or
  // 20 ms, whichever is longer).
  void request_key_frame(Time now);

  const JitterCounts& jitter_counts() const;
  const ReceiverCounts& counts() const;
  Duration round_trip() const;
  void set_latency_cap(Duration cap);
  const std::string& error() const;
  void set_log(LogFunction log);

  struct State;

 private:
  explicit Receiver(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace lanav::rtp
