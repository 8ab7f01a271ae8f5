// Test helper: a real child process that takes a lock (or anything else)
// and then waits for the test's commands, so that tests can look at the
// lock from outside, stop the child with SIGSTOP or kill it with SIGKILL.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <memory>
#include <vector>
#include <string>
#include <thread>

namespace mvtest {

class Child {
 public:
  // Forks; the child runs `body` with this object (for `ready` and
  // `command`) and exits with status 0 when it returns.
  explicit Child(const std::function<void(Child&)>& body) {
    int up[2], down[2];
    if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(down, O_CLOEXEC) != 0) std::abort();
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      to_parent_ = up[1];
      from_parent_ = down[0];
      body(*this);
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    from_child_ = up[0];
    to_child_ = down[1];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    kill();
    if (from_child_ >= 0) ::close(from_child_);
    if (to_child_ >= 0) ::close(to_child_);
  }

  pid_t pid() const { return pid_; }

  // Parent: waits for the child's next `ready`; false on time-out or when
  // the child ended without it.
  bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    pollfd p{from_child_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    char c;
    return ::read(from_child_, &c, 1) == 1;
  }
  // Parent: sends one command byte.
  void send(char c) {
    if (::write(to_child_, &c, 1) != 1) std::abort();
  }
  // Parent: SIGSTOP, returning once the kernel shows the child stopped.
  void stop() {
    ::kill(pid_, SIGSTOP);
    for (int i = 0; i < 2000 && state() != 'T'; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void resume() { ::kill(pid_, SIGCONT); }
  // Parent: SIGKILL and reap (idempotent).
  void kill() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
  }
  // Parent: waits for the child to exit by itself; its exit status or -1.
  int join() {
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Child: tells the parent it reached the agreed point.
  void ready() {
    char c = 'r';
    if (::write(to_parent_, &c, 1) != 1) ::_exit(3);
  }
  // Child: the parent's next command byte; 0 when the parent went away.
  char command() {
    char c = 0;
    return ::read(from_parent_, &c, 1) == 1 ? c : 0;
  }

 private:
  char state() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int from_child_ = -1, to_child_ = -1;
  int to_parent_ = -1, from_parent_ = -1;
};

// How a refusal names a child of this test binary holding a lock it met:
// ": held by pid N (morvelin_tests) of uid U".
inline std::string held_by(pid_t pid) {
  return ": held by pid " + std::to_string(pid) + " (morvelin_tests) of uid " + std::to_string(::geteuid());
}

// Starts `count` children that wait for one common go and then run
// `body(index)`, exiting with its result; returns their exit statuses,
// sorted. The go is sent only once every child is ready, so the bodies
// really race.
inline std::vector<int> race(int count, const std::function<int(int)>& body) {
  std::vector<std::unique_ptr<Child>> racers;
  for (int i = 0; i < count; ++i)
    racers.push_back(std::make_unique<Child>([&body, i](Child& c) {
      c.ready();
      if (c.command() != 'g') ::_exit(5);
      ::_exit(body(i));
    }));
  for (auto& r : racers)
    if (!r->wait_ready()) return {};
  for (auto& r : racers) r->send('g');
  std::vector<int> codes;
  for (auto& r : racers) codes.push_back(r->join());
  std::sort(codes.begin(), codes.end());
  return codes;
}

// Waits until `p` exists and is not empty (a fault point's ready file);
// false when `limit` passes first.
inline bool wait_for_file(const std::filesystem::path& p, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::error_code ec;
    if (std::filesystem::exists(p, ec) && std::filesystem::file_size(p, ec) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace mvtest
