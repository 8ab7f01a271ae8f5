// Disk readers (morvelin_plane::io): the byte source over a consumed store
// read lease, the plane's pool of reader threads, and the fan-out of one
// region's item reads.
//
// A `Source` keeps the lease's objects held and verified for as long as any
// weight set registered from it lives; dropping the last reference releases
// the lease. Reads bypass the page cache (O_DIRECT on a second open file
// description of each verified file) unless the bytes are already cached,
// the caller rules it out, or the item's position or neighbours make a
// direct read unsafe; everything else goes through the lease's own pinned
// descriptor. Many reads of one source run at once under the lease's read
// lock; releasing the lease waits for them.
//
// `Readers` runs one-shot jobs on its threads, urgent ones (device copies
// waiting on disk) always before background ones (pinned fills). `Batch`
// calls its completion exactly once, with the first failure among its items,
// on the thread that finished the last one.
#pragma once

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/read/lease.hpp"
#include "core/store/handle/meta.hpp"
#include "core/store/handle/store.hpp"
#include "plane/error.hpp"
#include "plane/layout.hpp"

namespace morvelin_plane::io {

namespace store = morvelin_core::store;
namespace meta = morvelin_core::meta;
namespace read = morvelin_core::read;
namespace ids = morvelin_core::ids;

// Byte and object counts of a plane's reads; every field is only added to.
struct IoTally {
  std::atomic<std::uint64_t> cached_bytes{0};    // direct allowed, went through the page cache
  std::atomic<std::uint64_t> direct_bytes{0};    // read with O_DIRECT (item lengths)
  std::atomic<std::uint64_t> buffered_bytes{0};  // direct ruled out by the caller
  std::atomic<std::uint64_t> inline_bytes{0};    // copied from inline items
  std::atomic<std::uint64_t> direct_refused{0};  // objects whose O_DIRECT reopening failed
};

// Whether the kernel holds every page of the range in its page cache
// (cachestat); undecided where the call is not available.
enum class Cached { yes, no, undecided };
Cached cached(int fd, std::uint64_t offset, std::uint64_t length);

// Opens a second, O_DIRECT description of the open file `fd`; the new
// descriptor, or -1 with errno set.
using DirectOpener = int (*)(int fd);
int open_direct(int fd) noexcept;
// Reads from an O_DIRECT descriptor: pread(2)'s contract (tests replace it
// to make reads end short).
using DirectPread = ssize_t (*)(int fd, void* buf, std::size_t n, off_t offset);

// The descriptors of one object: its verified file, and an O_DIRECT
// description of it (invalid when direct I/O is off or was refused). Both
// close when the last holder lets go.
struct Fds {
  morvelin_core::sys::Fd fd;
  morvelin_core::sys::Fd direct;
};

class Source {
 public:
  // Takes over `lease`. `plane` identifies the plane that made the source;
  // `opener` is how the O_DIRECT description is opened and `pread` how it is
  // read (tests replace them).
  static std::shared_ptr<Source> create(store::Store store, std::shared_ptr<const meta::Meta> meta,
                                        read::ReadLease lease, bool direct_io, const void* plane,
                                        DirectOpener opener = open_direct, DirectPread pread = ::pread);
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  // Closes every descriptor and releases the lease; a failed release is
  // written to standard error as "morvelin-plane: read lease release
  // failed: source: {refusal}".
  ~Source();

  // Writes the item's `length` bytes at `dst`. A direct read may also write
  // up to 4095 bytes before `dst` (only the object's own bytes that the
  // layout places there) and after its end (only past the end of a part);
  // a caller whose memory does not reach that far passes `buffered_only`.
  // Closed once the lease is gone; Source for the lease's or store's
  // refusals; Invalid when the verified file's length differs from the
  // plan's; Io for direct read failures ("O_DIRECT pread {digest}: {os
  // error}", "{digest}: O_DIRECT read ended at {position}"). Thread-safe.
  Result<void> read_item(const layout::Item& item, std::byte* dst, bool buffered_only, IoTally& tally) const;

  const void* plane() const noexcept { return plane_; }
  bool direct_io() const noexcept { return direct_io_; }

 private:
  Source(store::Store store, std::shared_ptr<const meta::Meta> meta, read::ReadLease lease, bool direct_io,
         const void* plane, DirectOpener opener, DirectPread pread);
  Result<std::shared_ptr<Fds>> fds_for(const ids::ObjectRef& object, IoTally& tally) const;

  store::Store store_;
  std::shared_ptr<const meta::Meta> meta_;
  const void* plane_;
  bool direct_io_;
  DirectOpener opener_;
  DirectPread pread_;
  // Held shared by every read, exclusively while the lease is taken out.
  mutable std::shared_mutex lease_mu_;
  std::optional<read::ReadLease> lease_;  // guarded by lease_mu_
  mutable std::mutex fds_mu_;
  mutable std::unordered_map<std::string, std::shared_ptr<Fds>> fds_;  // guarded by fds_mu_
};

// A pool of reader threads "qor-plane-read-{i}" with an urgent and a
// background queue. Jobs run in parallel; the queues drain before the
// threads end.
class Readers {
 public:
  using Job = std::function<void()>;
  // max(n, 1) threads; Io "spawn reader: {os error}" when one cannot start
  // (those already started are stopped).
  static Result<std::shared_ptr<Readers>> create(std::size_t n);
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;
  ~Readers();  // shuts down

  // Queues `job`. After shutdown the job runs at once on the calling thread,
  // so whatever waits for it still completes.
  void submit(bool urgent, Job job);
  // Lets the queues drain and joins every thread; later calls do nothing.
  void shutdown();
  std::size_t threads() const;

 private:
  Readers() = default;
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> urgent_;      // guarded by mu_
  std::deque<Job> background_;  // guarded by mu_
  bool stop_ = false;           // guarded by mu_
  mutable std::mutex threads_mu_;
  std::vector<std::thread> threads_;  // guarded by threads_mu_
};

// The fan-out of `count` item reads whose completion runs once.
class Batch {
 public:
  using Done = std::function<void(Result<void>)>;
  // A batch of 0 items calls `done` with success at once, on this thread.
  static std::shared_ptr<Batch> create(std::size_t count, Done done);
  // One item's outcome; the first failure is kept, the call that finishes
  // the last item runs the completion.
  void finish(Result<void> result);

 private:
  Batch(std::size_t count, Done done) : remaining_(count), done_(std::move(done)) {}
  void fire();

  std::atomic<std::size_t> remaining_;
  std::mutex mu_;
  std::optional<Error> error_;  // guarded by mu_
  std::optional<Done> done_;    // guarded by mu_; taken when it runs
};

}  // namespace morvelin_plane::io
