// The other process of the pinned memory file tests (plane_host_peer),
// driven over a socket pair that is its standard input and output.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "core/base/os/sys.hpp"
#include "tests/plane/fd_passing.hpp"

extern char** environ;

namespace mvtest::plane {

using morvelin_core::sys::Fd;

class Peer {
 public:
  Peer() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    sock_ = Fd(sv[0]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 0);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 1);
    char* argv[] = {const_cast<char*>(MV_HOST_PEER), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, MV_HOST_PEER, &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(sv[1]);
  }
  ~Peer() {
    if (pid_ > 0) {
      EXPECT_EQ(end(), 0);
    }
  }
  // Hands `fd` over, as SCM_RIGHTS with one byte.
  void give(int fd) { EXPECT_TRUE(mvtest::plane::send_fd(sock_.get(), fd)); }
  // Sends one command line and returns the reply line ("" when the peer
  // went away or said nothing for a minute).
  std::string ask(const std::string& command) {
    const std::string line = command + "\n";
    if (::send(sock_.get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return "";
    std::string out;
    for (;;) {
      pollfd p{sock_.get(), POLLIN, 0};
      if (::poll(&p, 1, 60000) != 1) return "";
      char c;
      if (::read(sock_.get(), &c, 1) != 1) return "";
      if (c == '\n') return out;
      out += c;
    }
  }
  // Closes the socket and reaps the peer: its exit status, or -1.
  int end() {
    sock_.reset();
    int status = 0;
    const bool reaped = ::waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return reaped && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid() const { return pid_; }
  // SIGSTOP, returning once the kernel shows the peer stopped; SIGCONT.
  void stop() {
    ::kill(pid_, SIGSTOP);
    for (int i = 0; i < 2000 && !stopped(); ++i) ::usleep(1000);
  }
  void resume() { ::kill(pid_, SIGCONT); }
  void kill() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  bool stopped() const {
    const std::string path = "/proc/" + std::to_string(pid_) + "/stat";
    char buf[512];
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const ssize_t n = fd.valid() ? ::read(fd.get(), buf, sizeof buf - 1) : -1;
    if (n <= 0) return false;
    const std::string text(buf, static_cast<std::size_t>(n));
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T';
  }

  Fd sock_;
  pid_t pid_ = -1;
};

}  // namespace mvtest::plane
