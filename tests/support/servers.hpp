// Test helpers: loopback peers for the HTTP client. A raw-socket server run
// on a thread of the test (it records the exact request bytes and can break
// HTTP on purpose), child-process servers (the Python scenario server,
// nginx) that die with the test, and a test CA made with the openssl
// command. Every server binds a loopback address only and stops by itself:
// the raw server after its connection budget or a quiet spell, the children
// when the test ends or dies.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mvtest {

// One accepted connection of a RawServer.
struct Conn {
  int fd;
  // Reads until the request head's blank line (or end / `quiet` of
  // silence); returns what arrived, body bytes included.
  std::string read_head(std::chrono::milliseconds quiet = std::chrono::seconds(10)) const {
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) != 1) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  // Reads exactly n more bytes (or until end / silence).
  std::string read_n(std::size_t n, std::chrono::milliseconds quiet = std::chrono::seconds(10)) const {
    std::string got;
    char buf[65536];
    while (got.size() < n) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) != 1) break;
      const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
      if (r <= 0) break;
      got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
  }
  void write(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Waits until the peer closes or `quiet` passes; true when it closed.
  bool wait_closed(std::chrono::milliseconds quiet = std::chrono::seconds(10)) const {
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) != 1) return false;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
  }
};

// A TCP server on 127.0.0.1 (or ::1) that hands each accepted connection,
// in turn, to `handler` on its own thread, at most `budget` connections,
// and stops after `quiet` without a new connection. The handler's
// connection is closed when the handler returns.
class RawServer {
 public:
  using Handler = std::function<void(const Conn&, int index)>;

  explicit RawServer(Handler handler, int budget = 8, bool v6 = false,
                     std::chrono::milliseconds quiet = std::chrono::seconds(30))
      : handler_(std::move(handler)) {
    listen_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listen_, 64) != 0) std::abort();
    socklen_t got = sizeof ss;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&ss), &got);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    acceptor_ = std::thread([this, budget, quiet] {
      for (int i = 0; i < budget && !stop_; ++i) {
        pollfd p{listen_, POLLIN, 0};
        int waited = 0;
        while (!stop_ && waited < quiet.count()) {
          if (::poll(&p, 1, 50) == 1) break;
          waited += 50;
        }
        if (stop_ || waited >= quiet.count()) break;
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) break;
        accepted_.fetch_add(1);
        workers_.emplace_back([this, fd, i] {
          handler_(Conn{fd}, i);
          ::close(fd);
        });
      }
    });
  }
  ~RawServer() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(listen_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  // Records a request head for the test to inspect.
  void record(std::string head) {
    std::lock_guard lock(mutex_);
    heads_.push_back(std::move(head));
  }
  std::vector<std::string> heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  Handler handler_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> workers_;  // joined by the destructor only
  std::mutex mutex_;
  std::vector<std::string> heads_;  // guarded by mutex_
};

// A child process whose first stdout line is its port; killed (and reaped)
// when the value goes, and by the kernel when the test process dies.
class ChildServer {
 public:
  explicit ChildServer(const std::vector<std::string>& argv) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
    // Made before the fork: tests start servers from several threads at
    // once, and a child that allocates can wait for ever on an allocator
    // lock another thread held at the fork.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(out[1], STDOUT_FILENO);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    pollfd p{out[0], POLLIN, 0};
    // A loaded machine starting many servers side by side can take long
    // to start one; without its port every request would meet port 0.
    while (::poll(&p, 1, 180000) == 1 && ::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
  }
  ~ChildServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// Runs a shell command; true when it exited 0.
inline bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

// A CA and a server certificate for 127.0.0.1, ::1 and localhost signed by
// it, plus a self-signed server certificate for the same names, all made
// fresh in `dir` by the openssl command.
struct TestCa {
  std::filesystem::path dir;
  std::filesystem::path ca_cert() const { return dir / "ca.pem"; }
  std::filesystem::path server_cert() const { return dir / "server.pem"; }
  std::filesystem::path server_key() const { return dir / "server.key"; }
  std::filesystem::path self_cert() const { return dir / "self.pem"; }
  std::filesystem::path self_key() const { return dir / "self.key"; }

  explicit TestCa(std::filesystem::path d) : dir(std::move(d)) {
    std::filesystem::create_directories(dir);
    std::string q(1, '\'');
    q.append(dir.string()).push_back('\'');
    const std::string san = "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost";
    const bool ok =
        sh("cd " + q + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
           " -subj /CN=morvelin-test-ca -keyout ca.key -out ca.pem 2>/dev/null") &&
        sh("cd " + q + " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
           " -subj /CN=localhost -keyout server.key -out server.csr 2>/dev/null") &&
        sh("cd " + q + " && printf '" + san + "\\nbasicConstraints=CA:FALSE\\n' > ext.cnf && openssl x509 -req -in"
           " server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf -out server.pem"
           " 2>/dev/null") &&
        sh("cd " + q + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
           " -subj /CN=localhost -addext '" + san + "' -keyout self.key -out self.pem 2>/dev/null");
    if (!ok) std::abort();
  }

  // One more self-signed server certificate for the same names, `name`.pem
  // with its key `name`.key, whose extensions are the names and exactly
  // the lines of `extensions` (none: no basic constraints at all).
  std::filesystem::path self_signed(const std::string& name, const std::string& extensions) const {
    std::ofstream(dir / (name + ".cnf")) << "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n" << extensions;
    std::string q(1, '\'');
    q.append(dir.string()).push_back('\'');
    const bool ok =
        sh("cd " + q + " && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" +
           name + " -keyout " + name + ".key -out " + name + ".csr 2>/dev/null") &&
        sh("cd " + q + " && openssl x509 -req -in " + name + ".csr -signkey " + name + ".key -days 2 -extfile " +
           name + ".cnf -out " + name + ".pem 2>/dev/null");
    if (!ok) std::abort();
    return dir / (name + ".pem");
  }
};

#ifdef MV_SOURCE_DIR
// The directory of the transport tests' helper scripts.
inline std::filesystem::path transport_scripts() { return std::filesystem::path(MV_SOURCE_DIR) / "tests/core/transport"; }
#endif

}  // namespace mvtest

namespace mvtest {

// A free loopback port at the time of asking (bound, then released).
inline int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// nginx on 127.0.0.1 serving `dir`/www, plain and (with a certificate) TLS,
// logging "<connection> <requests on it> <uri>" per request to
// `dir`/access.log. `extra` is added to both server blocks (a location with
// a limit_rate, say). One foreground process, killed with the value or the test.
class Nginx {
 public:
  Nginx(const std::filesystem::path& dir, int keepalive_seconds, const std::filesystem::path& cert = {},
        const std::filesystem::path& key = {}, const std::string& extra = {})
      : dir_(dir), port_(free_port()), tls_port_(cert.empty() ? 0 : free_port()) {
    std::filesystem::create_directories(dir / "www");
    std::filesystem::create_directories(dir / "tmp");
    std::string tls;
    if (!cert.empty())
      tls = "server { listen 127.0.0.1:" + std::to_string(tls_port_) + " ssl; ssl_certificate " + cert.string() +
            "; ssl_certificate_key " + key.string() + "; root " + (dir / "www").string() + "; " + extra + " }\n";
    const std::string t = (dir / "tmp").string();
    std::ofstream(dir / "nginx.conf")
        << "daemon off; master_process off; worker_processes 1; pid " << (dir / "nginx.pid").string()
        << "; error_log " << (dir / "error.log").string() << ";\n"
        << "events { worker_connections 256; }\n"
        << "http { log_format c '$connection $connection_requests $uri'; access_log " << (dir / "access.log").string()
        << " c; keepalive_timeout " << keepalive_seconds << "s; keepalive_requests 100000; sendfile on;\n"
        << "client_body_temp_path " << t << "; proxy_temp_path " << t << "; fastcgi_temp_path " << t
        << "; uwsgi_temp_path " << t << "; scgi_temp_path " << t << ";\n"
        << "server { listen 127.0.0.1:" << port_ << "; root " << (dir / "www").string() << "; " << extra << " }\n"
        << tls << "}\n";
    // The child allocates nothing (see ChildServer): its paths are made here.
    const std::string error_log = (dir / "error.log").string();
    const std::string conf = (dir / "nginx.conf").string();
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::execl("/usr/sbin/nginx", "nginx", "-q", "-p", dir.c_str(), "-e", error_log.c_str(), "-c", conf.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Ready once the plain port accepts a connection.
    for (int i = 0; i < 400; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(port_));
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~Nginx() {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;
  int port() const { return port_; }
  int tls_port() const { return tls_port_; }
  std::filesystem::path www() const { return dir_ / "www"; }
  // Lines of the access log ("<connection> <n> <uri>").
  std::vector<std::string> log() const {
    std::ifstream in(dir_ / "access.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // nginx logs a request after its answer has gone out, so a client that
  // has read the answer may look before the line is there: waits up to 5 s
  // for at least `lines` lines.
  std::vector<std::string> log(std::size_t lines) const {
    for (int i = 0;; ++i) {
      auto out = log();
      if (out.size() >= lines || i == 500) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  std::filesystem::path dir_;
  int port_;
  int tls_port_;
  pid_t pid_ = -1;
};

}  // namespace mvtest
