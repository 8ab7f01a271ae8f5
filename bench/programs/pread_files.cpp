// The reference reader of bench/read_words.sh: the given files cut into
// chunks, read with pread(2) by several threads at once into one
// destination buffer of <ring-bytes>, chunk k landing at (k mod slots) x
// chunk, slots = ring / chunk. With a ring the size of a word's buffer it
// moves the same bytes into the same amount of memory as the word, with no
// plan, lease or batch bookkeeping at all. The buffer is touched before
// the clock starts.
//
// usage: pread_files <threads> <chunk-bytes> <ring-bytes> <file>...
// prints: "<bytes> <seconds>" (the read alone, files already open).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Chunk {
  int fd;
  off_t offset;
  size_t length;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: pread_files <threads> <chunk-bytes> <ring-bytes> <file>...\n");
    return 2;
  }
  const unsigned threads = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
  const size_t chunk = std::strtoull(argv[2], nullptr, 10);
  const size_t ring = std::strtoull(argv[3], nullptr, 10);
  if (threads == 0 || chunk == 0 || ring < chunk) {
    std::fprintf(stderr, "threads and chunk-bytes must be positive and the ring at least one chunk\n");
    return 2;
  }
  const size_t slots = ring / chunk;
  std::vector<char> dest(slots * chunk, 1);
  std::vector<Chunk> chunks;
  for (int i = 4; i < argc; ++i) {
    const int fd = ::open(argv[i], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::perror(argv[i]);
      return 1;
    }
    const off_t size = ::lseek(fd, 0, SEEK_END);
    for (off_t at = 0; at < size; at += static_cast<off_t>(chunk))
      chunks.push_back({fd, at, static_cast<size_t>(std::min<off_t>(size - at, static_cast<off_t>(chunk)))});
  }
  std::atomic<size_t> next{0};
  std::atomic<unsigned long long> total{0};
  std::atomic<bool> failed{false};
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> pool;
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        unsigned long long mine = 0;
        for (size_t k; (k = next.fetch_add(1)) < chunks.size();) {
          const Chunk& c = chunks[k];
          char* buf = dest.data() + (k % slots) * chunk;
          for (size_t done = 0; done < c.length;) {
            const ssize_t n = ::pread(c.fd, buf + done, c.length - done, c.offset + static_cast<off_t>(done));
            if (n <= 0) {
              failed = true;
              return;
            }
            done += static_cast<size_t>(n);
          }
          mine += c.length;
        }
        total += mine;
      });
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) {
    std::fprintf(stderr, "a read failed\n");
    return 1;
  }
  std::printf("%llu %.6f\n", total.load(), secs);
  return 0;
}
