// Runs a command once with its standard output sent to a file (usually
// /dev/null) and prints its wall-clock time in seconds: the timer starts
// just before the fork and stops when the child is reaped, so the shell
// around a benchmark adds nothing to the figure.
//
// usage: wall <stdout-file> <program> [args...]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: wall <stdout-file> <program> [args...]\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    const int out = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || dup2(out, STDOUT_FILENO) < 0) _exit(127);
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return 2;
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.6f\n", secs);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
