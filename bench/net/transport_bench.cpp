// Throughput of the transport (packetizer -> loopback UDP -> QX_ODO_receive)
// against a bare sendto/recvfrom loop moving the same number of 32768-byte
// datagrams; heap allocations per message; datagram loss for 16-datagram
// messages at 10 messages per second (Udp RcvbufErrors of /proc/net/snmp).
//
// The last line printed is "transport/raw-udp throughput ratio: R", R being
// the lower of the two message sizes' ratios of datagrams per second.
#include <benchmark/benchmark.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "net_test_util.h"

namespace {

using namespace lanav::test;

constexpr int kSizes[] = {80000, 523968};

int datagrams_for(int size) {
  return (size + static_cast<int>(kPayloadSize) - 1) / static_cast<int>(kPayloadSize);
}

// A free UDP port's channel for audio (the port is released again here).
int free_channel() {
  UdpSink probe;
  return probe.channel(kMediaAudio);
}

// Transmitter and receiver of one audio session on loopback.
struct Session {
  Session() : tp(init_TxVidParam(0, nullptr)), rp(init_RxVidParam(0, nullptr)) {
    const int channel = free_channel();
    rp->channel = channel;
    rx.reset(initialize_receive(rp.get(), kMediaAudio));
    set_hosts(*tp, {"127.0.0.1"});
    tp->channel = channel;
    tx.reset(initialize_transmit(tp.get(), kMediaAudio));
    msg = std::make_unique<MsgType>();
  }
  bool ok() const { return tx && rx; }
  // One message out and back in; false when it did not arrive whole.
  bool round_trip(const std::vector<uchar>& data) {
    QX_odo_packetize(data.data(), static_cast<int>(data.size()), tx.get(), tp.get());
    while (QX_ODO_receive(rx.get(), msg.get()) != 0) {
    }
    return msg->header.size == data.size();
  }
  TxParams tp;
  RxParams rp;
  Transmitter tx;
  Receiver rx;
  std::unique_ptr<MsgType> msg;
};

void BM_Transport(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  Session s;
  if (!s.ok()) {
    state.SkipWithError("cannot open the session");
    return;
  }
  std::vector<uchar> data(static_cast<std::size_t>(size), 0x5A);
  s.round_trip(data);  // warm up
  long allocs = 0;
  long lost = 0;
  for (auto _ : state) {
    const long before = g_allocs.load(std::memory_order_relaxed);
    if (!s.round_trip(data)) ++lost;
    allocs += g_allocs.load(std::memory_order_relaxed) - before;
  }
  const auto msgs = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * datagrams_for(size));
  state.SetBytesProcessed(state.iterations() * size);
  state.counters["allocs_per_msg"] = static_cast<double>(allocs) / msgs;
  state.counters["incomplete"] = static_cast<double>(lost);
}

void BM_RawUdp(benchmark::State& state) {
  const int n = datagrams_for(static_cast<int>(state.range(0)));
  Fd out(socket(AF_INET, SOCK_DGRAM, 0));
  std::vector<uchar> buf(kPacketSize, 0x5A);
  std::vector<uchar> in(kPacketSize);
  Fd rx(socket(AF_INET, SOCK_DGRAM, 0));
  const int big = 8 << 20;
  setsockopt(rx.get(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  const sockaddr_in any = loopback(0);
  bind(rx.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any);
  const sockaddr_in dst = loopback(port_of(rx.get()));
  long allocs = 0;
  for (auto _ : state) {
    const long before = g_allocs.load(std::memory_order_relaxed);
    for (int k = 0; k < n; ++k) {
      sendto(out.get(), buf.data(), buf.size(), 0, reinterpret_cast<const sockaddr*>(&dst),
             sizeof dst);
    }
    for (int k = 0; k < n; ++k) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      recvfrom(rx.get(), in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    }
    allocs += g_allocs.load(std::memory_order_relaxed) - before;
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * n * static_cast<long>(kPacketSize));
  state.counters["allocs_per_msg"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_Transport)->Arg(kSizes[0])->Arg(kSizes[1]);
BENCHMARK(BM_RawUdp)->Arg(kSizes[0])->Arg(kSizes[1]);

// Keeps the datagram rate of every run for the ratio.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

long rcvbuf_errors() {
  std::ifstream snmp("/proc/net/snmp");
  std::string names, values, line;
  while (std::getline(snmp, line)) {
    if (line.rfind("Udp:", 0) != 0) continue;
    if (names.empty()) {
      names = line;
    } else {
      values = line;
      break;
    }
  }
  std::istringstream n(names), v(values);
  std::string name, value;
  while (n >> name && v >> value) {
    if (name == "RcvbufErrors") return std::stol(value);
  }
  return -1;
}

// 16-datagram messages at 10 per second: the sender paces the messages, the
// receiver takes each burst after it has been queued in full.
void loss_check(int messages) {
  Session s;
  if (!s.ok()) return;
  std::vector<uchar> data(kMaxMessage, 0x33);
  int rcvbuf = 0;
  socklen_t len = sizeof rcvbuf;
  getsockopt(s.rx->socket, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len);
  const long before = rcvbuf_errors();
  int whole = 0;
  for (int m = 0; m < messages; ++m) {
    if (s.round_trip(data)) ++whole;
    poll(nullptr, 0, 100);
  }
  const long after = rcvbuf_errors();
  std::printf(
      "16-datagram messages at 10/s: %d of %d whole; receive buffer %d bytes; Udp RcvbufErrors "
      "%ld -> %ld (+%ld, counts every socket of the machine)\n",
      whole, messages, rcvbuf, before, after, after - before);

  // The same bursts into a socket with the system's default buffer.
  Fd plain(socket(AF_INET, SOCK_DGRAM, 0));
  const sockaddr_in any = loopback(0);
  bind(plain.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any);
  getsockopt(plain.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len);
  Fd out(socket(AF_INET, SOCK_DGRAM, 0));
  const sockaddr_in dst = loopback(port_of(plain.get()));
  std::vector<uchar> buf(kPacketSize);
  const long b2 = rcvbuf_errors();
  int arrived = 0;
  for (int m = 0; m < messages; ++m) {
    for (int k = 0; k < 16; ++k) {
      sendto(out.get(), buf.data(), buf.size(), 0, reinterpret_cast<const sockaddr*>(&dst),
             sizeof dst);
    }
    while (recv(plain.get(), buf.data(), buf.size(), MSG_DONTWAIT) > 0) ++arrived;
    poll(nullptr, 0, 100);
  }
  const long a2 = rcvbuf_errors();
  std::printf(
      "  for comparison, default %d-byte buffer: %d of %d datagrams arrived; RcvbufErrors +%ld\n",
      rcvbuf, arrived, messages * 16, a2 - b2);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  loss_check(20);
  double ratio = 0;
  bool first = true;
  for (int size : kSizes) {
    const std::string arg = "/" + std::to_string(size);
    const double t = rec.rates["BM_Transport" + arg];
    const double r = rec.rates["BM_RawUdp" + arg];
    if (t <= 0 || r <= 0) continue;
    std::printf(
        "%d-byte messages: transport %.0f datagrams/s, raw UDP %.0f datagrams/s, ratio "
        "%.3f\n",
        size, t, r, t / r);
    ratio = first ? t / r : std::min(ratio, t / r);
    first = false;
  }
  std::printf("transport/raw-udp throughput ratio: %.3f\n", ratio);
  return 0;
}
