// What the audio tests share: a private directory, ALSA configurations that
// point the default device at files, and programs run as child processes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lanav::test {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "lanav-audio-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// An ALSA configuration whose default device plays into `played` and records
// from `recorded` (empty: silence), both through the file plugin over the
// null device, which moves data at once instead of in real time.
inline std::string alsa_file_config(const fs::path& played, const fs::path& recorded) {
  auto side = [](const std::string& file, const std::string& infile) {
    std::string s = "{ type file slave.pcm { type null } format \"raw\" file \"" + file + "\"";
    if (!infile.empty()) s += " infile \"" + infile + "\"";
    return s + " }";
  };
  return "pcm.!default {\n  type asym\n  playback.pcm " + side(played.string(), "") +
         "\n  capture.pcm " + side("/dev/null", recorded.string()) + "\n}\n";
}

// Polls `done` until it holds or `limit` has passed; the limit only keeps a
// broken run from hanging, nothing is measured by it.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A program running as a child process, its output in files; stopped (SIGTERM)
// and reaped when the object goes.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
        const fs::path& out, const fs::path& err)
      : out_(out), err_(err) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (!env.contains(kv.substr(0, kv.find('=')))) envs.push_back(kv);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int rc = posix_spawnp(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Exit status once the program has ended by itself (-1 if it did not end
  // within the limit, 128+N after signal N).
  int wait_exit(std::chrono::seconds limit = std::chrono::seconds(60)) {
    eventually([this] { return reap(WNOHANG); }, limit);
    return status_;
  }
  bool running() { return !reap(WNOHANG); }
  // Sends `sig` and waits for the program to end; its exit status.
  int stop_with(int sig, std::chrono::seconds limit = std::chrono::seconds(60)) {
    if (pid_ > 0) kill(pid_, sig);
    return wait_exit(limit);
  }
  void stop() {
    if (pid_ > 0 && !reap(WNOHANG)) {
      kill(pid_, SIGTERM);
      reap(0);
    }
  }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }

 private:
  bool reap(int flags) {
    if (pid_ <= 0) return true;
    int st = 0;
    if (waitpid(pid_, &st, flags) != pid_) return false;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    pid_ = -1;
    return true;
  }
  pid_t pid_ = -1;
  int status_ = -1;
  fs::path out_, err_;
};

}  // namespace lanav::test
