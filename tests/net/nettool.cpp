// A small driver of the transport library for the multi-host tests.
//
//   nettool send [-v] [-c CHANNEL] [-n COUNT] [-s SIZE] [HOST...]
//       opens an audio transmitter on HOST... (none: the local network) and
//       sends COUNT messages of SIZE bytes (default 1 of 80000)
//   nettool recv [-c CHANNEL] [-n COUNT]
//       opens an audio receiver and prints one line per message received:
//       "message SIZE bytes frame F intact|damaged"
//
// Message bytes follow a pattern of the frame number, so the receiver can
// tell an intact message from a damaged one.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "network.h"
#include "params.h"
#include "transceive.h"

namespace {

uchar pattern_byte(std::size_t i, std::uint32_t frame) {
  return static_cast<uchar>(i * 7 + frame * 13 + i / 509);
}

struct Options {
  bool verbose = false;
  int channel = 0;
  int count = 1;
  int size = 80000;
  std::vector<std::string> hosts;
};

bool parse(int argc, char** argv, Options& o) {
  int c;
  while ((c = getopt(argc, argv, "vc:n:s:")) != -1) {
    switch (c) {
      case 'v':
        o.verbose = true;
        break;
      case 'c':
        o.channel = std::atoi(optarg);
        break;
      case 'n':
        o.count = std::atoi(optarg);
        break;
      case 's':
        o.size = std::atoi(optarg);
        break;
      default:
        return false;
    }
  }
  for (int i = optind; i < argc; ++i) o.hosts.emplace_back(argv[i]);
  return o.hosts.size() <= static_cast<std::size_t>(kMaxHosts);
}

int do_send(const Options& o) {
  Parameters* p = init_TxVidParam(0, nullptr);
  if (p == nullptr) return 1;
  p->channel = o.channel;
  p->hostnameknt = static_cast<int>(o.hosts.size());
  for (std::size_t i = 0; i < o.hosts.size(); ++i) {
    std::snprintf(p->hostname[i], kHostNameSize, "%s", o.hosts[i].c_str());
  }
  verbose = o.verbose ? 1 : 0;
  TransceiveState* tx = initialize_transmit(p, kMediaAudio);
  if (tx == nullptr) return 1;
  std::vector<uchar> msg(static_cast<std::size_t>(o.size > 0 ? o.size : 0));
  for (int m = 0; m < o.count; ++m) {
    // The audio counter numbers the messages 0, 1, ... in this process.
    for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = pattern_byte(i, m);
    QX_odo_packetize(msg.data(), o.size, tx, p);
  }
  std::fflush(stdout);
  close_transmit(tx);
  close_TxVidParam(p);
  return 0;
}

int do_recv(const Options& o) {
  Parameters* p = init_RxVidParam(0, nullptr);
  if (p == nullptr) return 1;
  p->channel = o.channel;
  TransceiveState* rx = initialize_receive(p, kMediaAudio);
  if (rx == nullptr) return 1;
  std::printf("listening\n");
  std::fflush(stdout);
  auto msg = std::make_unique<MsgType>();
  for (int got = 0; got < o.count;) {
    if (QX_ODO_receive(rx, msg.get()) != 0) continue;
    bool intact = true;
    for (std::size_t i = 0; i < msg->header.size; ++i) {
      intact = intact && msg->data[i] == pattern_byte(i, msg->header.frame);
    }
    std::printf("message %u bytes frame %u %s\n", msg->header.size, msg->header.frame,
                intact ? "intact" : "damaged");
    std::fflush(stdout);
    ++got;
  }
  close_receive(rx);
  close_RxVidParam(p);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (argc < 2 || !parse(argc - 1, argv + 1, o)) {
    std::fprintf(stderr,
                 "usage: nettool send [-v] [-c CHANNEL] [-n COUNT] [-s SIZE] [HOST...]\n"
                 "       nettool recv [-c CHANNEL] [-n COUNT]\n");
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "send") return do_send(o);
  if (mode == "recv") return do_recv(o);
  std::fprintf(stderr, "nettool: unknown mode '%s'\n", mode.c_str());
  return 2;
}
