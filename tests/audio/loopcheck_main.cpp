// odo-loopcheck: plays a known signal into one end of a sound loop while
// recording another, then finds the signal's buffers in the recording.
//
//   odo-loopcheck run PLAY_PCM FEED REC_PCM OUT
//       plays FEED (unsigned 8-bit mono, 16000/s) on PLAY_PCM and records
//       REC_PCM into OUT, both streams started at the same instant, so that
//       byte i of FEED and byte i of OUT are at the same moment. Plays
//       silence after FEED; stops on SIGTERM/SIGINT. Exit 3 if a stream ran
//       dry or over (the two time lines then no longer line up).
//   odo-loopcheck compare FEED OUT [BUFFER]
//       finds each BUFFER-byte block (default 80000) of OUT that starts
//       where a stretch of FEED does, one line per block:
//         block K out P feed Q exact E gap_ms G latency_ms L
//       E: bytes equal to FEED from Q on; G: FEED not covered between this
//       block and the one before; L: (P - Q) / 16 (time from FEED to OUT).
//       FEED must not contain 0x80 (silence), so that silence around a block
//       never matches.
//   odo-loopcheck stream FEED OUT [TAIL] [-v]
//       the runs of FEED in OUT (a continuous stream), one line:
//         runs R exact E span_ms S sender_gap_ms G receiver_gap_ms H
//         end_gap_ms T repeats K latency_first_ms A latency_last_ms B
//         latency_max_ms C
//       (see report_stream; breaks in the last TAIL bytes, default 0, count
//       as the end gap only); with -v first one line per run:
//         run K out P feed Q length N latency_ms L
//   odo-loopcheck lag FEED OUT [WINDOW_MS]
//       where FEED is in OUT when OUT does not carry it bit for bit (a lossy
//       codec on the way), per window of WINDOW_MS (default 250) of FEED in
//       which it was found (see find_lags; lags up to 2 s), one line:
//         window K feed Q latency_ms L correlation C
//   odo-loopcheck drift FEED OUT PPM
//       the latency of a stream stretched against a clock's drift, OUT
//       recorded on a clock PPM parts per million off FEED's (see
//       drift_latency), one line:
//         latency_first_ms A latency_last_ms B
#include <alsa/asoundlib.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "loopcheck.h"

namespace {

constexpr unsigned kRate = 16000;
constexpr unsigned char kSilence = 0x80;
constexpr snd_pcm_uframes_t kChunk = 800;  // 50 ms
// Both streams queue up to four seconds, three of them filled before the
// start: the emulated VM, on a busy host, can leave this program unscheduled
// for a long while, and a stream that runs dry breaks the common time line.
constexpr unsigned kQueueMicroseconds = 4000000;
constexpr int kQueuedChunks = 60;

volatile sig_atomic_t stopping = 0;
void on_signal(int) {
  stopping = 1;
}

std::string read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct PcmClose {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmClose>;
struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

int open_pcm(Pcm& out, const char* name, snd_pcm_stream_t dir) {
  snd_pcm_t* pcm = nullptr;
  int rc = snd_pcm_open(&pcm, name, dir, 0);
  if (rc < 0) {
    std::fprintf(stderr, "odo-loopcheck: open %s: %s\n", name, snd_strerror(rc));
    return rc;
  }
  out.reset(pcm);
  rc = snd_pcm_set_params(pcm, SND_PCM_FORMAT_U8, SND_PCM_ACCESS_RW_INTERLEAVED, 1, kRate, 0,
                          kQueueMicroseconds);
  if (rc < 0) std::fprintf(stderr, "odo-loopcheck: set up %s: %s\n", name, snd_strerror(rc));
  return rc;
}

int run(const char* play_name, const char* feed_path, const char* rec_name, const char* out_path) {
  const std::string feed = read_all(feed_path);
  std::unique_ptr<std::FILE, FileClose> out_file(std::fopen(out_path, "wb"));
  if (!out_file) {
    std::perror(out_path);
    return 1;
  }
  std::FILE* out = out_file.get();
  Pcm play_pcm, rec_pcm;
  if (open_pcm(play_pcm, play_name, SND_PCM_STREAM_PLAYBACK) < 0 ||
      open_pcm(rec_pcm, rec_name, SND_PCM_STREAM_CAPTURE) < 0)
    return 1;
  snd_pcm_t* play = play_pcm.get();
  snd_pcm_t* rec = rec_pcm.get();
  int rc = snd_pcm_link(play, rec);
  if (rc < 0) {
    std::fprintf(stderr, "odo-loopcheck: link: %s\n", snd_strerror(rc));
    return 1;
  }
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);

  std::size_t fed = 0;
  std::vector<unsigned char> chunk(kChunk);
  auto next_feed = [&] {
    for (auto& c : chunk)
      c = fed < feed.size() ? static_cast<unsigned char>(feed[fed++]) : kSilence;
  };
  // The queue filled before the start, then one chunk out per chunk in, so
  // that it stays that full.
  for (int i = 0; i < kQueuedChunks; ++i) {
    next_feed();
    snd_pcm_writei(play, chunk.data(), kChunk);
  }
  rc = snd_pcm_start(play);  // starts the linked capture stream too
  if (rc < 0) {
    std::fprintf(stderr, "odo-loopcheck: start: %s\n", snd_strerror(rc));
    return 1;
  }
  std::fprintf(stderr, "odo-loopcheck: running\n");
  // A stream that runs dry or over breaks the common time line: stop there.
  int trouble = 0;
  std::vector<unsigned char> in(kChunk);
  while (!stopping) {
    snd_pcm_sframes_t got = snd_pcm_readi(rec, in.data(), kChunk);
    if (got < 0) {
      if (!stopping) {
        std::fprintf(stderr, "odo-loopcheck: record: %s\n", snd_strerror(static_cast<int>(got)));
        trouble = 3;
      }
      break;
    }
    std::fwrite(in.data(), 1, static_cast<std::size_t>(got), out);
    next_feed();
    snd_pcm_sframes_t put = snd_pcm_writei(play, chunk.data(), kChunk);
    if (put < 0) {
      if (!stopping) {
        std::fprintf(stderr, "odo-loopcheck: play: %s\n", snd_strerror(static_cast<int>(put)));
        trouble = 3;
      }
      break;
    }
  }
  // What the recording stream holds already is kept too.
  snd_pcm_sframes_t left = snd_pcm_avail(rec);
  while (left > 0 && trouble == 0) {
    snd_pcm_sframes_t got =
        snd_pcm_readi(rec, in.data(), std::min<snd_pcm_uframes_t>(kChunk, left));
    if (got <= 0) break;
    std::fwrite(in.data(), 1, static_cast<std::size_t>(got), out);
    left -= got;
  }
  snd_pcm_unlink(play);
  return trouble;
}

int compare(const char* feed_path, const char* out_path, std::size_t block) {
  const std::string feed = read_all(feed_path), out = read_all(out_path);
  std::size_t prev_end = 0;
  int k = 0;
  for (const LoopBlock& b : find_blocks(feed, out, block)) {
    const double gap_ms =
        k == 0 ? 0.0 : (static_cast<double>(b.feed) - static_cast<double>(prev_end)) / 16.0;
    std::printf("block %d out %zu feed %zu exact %zu gap_ms %.1f latency_ms %.1f\n", k, b.out,
                b.feed, b.exact, gap_ms,
                (static_cast<double>(b.out) - static_cast<double>(b.feed)) / 16.0);
    prev_end = b.feed + block;
    ++k;
  }
  return 0;
}

int stream(const char* feed_path, const char* out_path, std::size_t tail, bool each) {
  const auto runs = find_runs(read_all(feed_path), read_all(out_path));
  if (each) {
    for (std::size_t k = 0; k < runs.size(); ++k) {
      std::printf("run %zu out %zu feed %zu length %zu latency_ms %.1f\n", k, runs[k].out,
                  runs[k].feed, runs[k].length,
                  (static_cast<double>(runs[k].out) - static_cast<double>(runs[k].feed)) / 16.0);
    }
  }
  const StreamReport r = report_stream(runs, tail);
  std::printf(
      "runs %zu exact %zu span_ms %.1f sender_gap_ms %.1f receiver_gap_ms %.1f end_gap_ms %.1f "
      "repeats %zu latency_first_ms %.1f latency_last_ms %.1f latency_max_ms %.1f\n",
      r.runs, r.exact, r.span_ms, r.sender_gap_ms, r.receiver_gap_ms, r.end_gap_ms, r.repeats,
      r.latency_first_ms, r.latency_last_ms, r.latency_max_ms);
  return 0;
}

int lag(const char* feed_path, const char* out_path, std::size_t window_ms) {
  constexpr std::size_t kMaxLag = 2 * kRate;
  const auto lags =
      find_lags(read_all(feed_path), read_all(out_path), window_ms * kRate / 1000, kMaxLag);
  for (std::size_t k = 0; k < lags.size(); ++k) {
    std::printf("window %zu feed %zu latency_ms %.1f correlation %.3f\n", k, lags[k].feed,
                static_cast<double>(lags[k].lag) / 16.0, lags[k].correlation);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "run") == 0) return run(argv[2], argv[3], argv[4], argv[5]);
  if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "compare") == 0)
    return compare(argv[2], argv[3], argc == 5 ? std::stoul(argv[4]) : 80000);
  if (argc >= 4 && argc <= 6 && std::strcmp(argv[1], "stream") == 0) {
    std::size_t tail = 0;
    bool each = false;
    for (int i = 4; i < argc; ++i) {
      if (std::strcmp(argv[i], "-v") == 0)
        each = true;
      else
        tail = std::stoul(argv[i]);
    }
    return stream(argv[2], argv[3], tail, each);
  }
  if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "lag") == 0)
    return lag(argv[2], argv[3], argc == 5 ? std::stoul(argv[4]) : 250);
  if (argc == 5 && std::strcmp(argv[1], "drift") == 0) {
    const auto l = drift_latency(read_all(argv[2]), read_all(argv[3]), std::stod(argv[4]));
    if (!l) {
      std::fprintf(stderr, "odo-loopcheck: the signal is not found at the start or the end\n");
      return 1;
    }
    std::printf("latency_first_ms %.1f latency_last_ms %.1f\n", l->first_ms, l->last_ms);
    return 0;
  }
  std::fprintf(stderr,
               "usage: odo-loopcheck run PLAY_PCM FEED REC_PCM OUT\n"
               "       odo-loopcheck compare FEED OUT [BUFFER]\n"
               "       odo-loopcheck stream FEED OUT [TAIL] [-v]\n"
               "       odo-loopcheck lag FEED OUT [WINDOW_MS]\n"
               "       odo-loopcheck drift FEED OUT PPM\n");
  return 2;
}
