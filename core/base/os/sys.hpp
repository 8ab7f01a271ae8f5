// The one door to the operating system.
//
// Every descriptor the program opens comes from `open`/`open_at`, which add
// O_CLOEXEC (qor starts child processes, and a leaked descriptor would keep a
// lock alive) and retry signal interruptions; flock, whole reads and writes,
// directory listings, directory creation and syncs are retried the same way
// here, so nobody else spells out an EINTR loop. Also here: the naming of an
// unnamed temporary file, a path as messages show it, the wall clock and the
// process-unique stamps, and how a failed system call becomes a refusal whose
// message begins with the step that failed.
//
// Calls that report errno style return -1 (or false) with errno set, and the
// caller captures it (err::IoError::last()) before anything else runs.
// Everything is stateless or guarded internally and may run on any number of
// threads. Process-wide state: the stamp counter (atomic), the metadata
// stamp's last value (one mutex) and the test-only descriptor directory of
// `link_unnamed` (atomic).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/os/confine.hpp"
#include "core/base/values/err.hpp"

namespace morvelin_core::sys {

// Wall-clock nanoseconds since the Unix epoch, wide enough never to wrap.
using Stamp = unsigned __int128;

// ---- Descriptors -----------------------------------------------------------

// An owned file descriptor, closed when dropped. Move-only.
class Fd {
 public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() noexcept;
  void reset() noexcept;

 private:
  int fd_ = -1;
};

// open(2) / openat(2) with O_CLOEXEC added, retried on EINTR. An invalid Fd
// with errno set on failure.
Fd open(const char* path, int flags, mode_t mode = 0) noexcept;
Fd open(const std::filesystem::path& path, int flags, mode_t mode = 0) noexcept;
Fd open_at(int dirfd, const char* name, int flags, mode_t mode = 0) noexcept;
// open_at of `name` resolved below `dirfd` alone: no level on the way, nor
// the name itself, may be a symbolic link or lead out of the folder (ELOOP,
// EXDEV). For names inside a store that another user's link must not lead
// anywhere else.
Fd open_beneath(int dirfd, const char* name, int flags, mode_t mode = 0) noexcept;
// open_beneath of `rel` below the folder `top` names (`top` itself is taken
// as named: whoever names it has judged it).
Fd open_below(const std::filesystem::path& top, const char* rel, int flags, mode_t mode = 0) noexcept;
// The status of `rel` below `top`, resolved as open_below resolves it (a
// link at `rel` itself is described as the link); the failure's errno.
std::expected<struct ::stat, err::IoError> stat_below(const std::filesystem::path& top, const char* rel) noexcept;

// ---- Path calls ---------------------------------------------------------------
// The one way a path is handed to the kernel. A path beneath the root of a
// store whose door is open (confine.hpp) is resolved from the root's
// descriptor, every level and the last name without following a link and
// never outside the root (ELOOP for a link, EXDEV for a way out); any other
// path is the plain call's. Each returns what the plain call returns, with
// errno set on failure. The plain calls are not used on paths elsewhere.
//
// A file beneath a root opened for writing (open, open_at with AT_FDCWD,
// open_beneath) must be a regular file of the store's owner, or of this
// process's own filesystem user, with at most one link: checked on the
// opened descriptor before anything is written or truncated (EMLINK for a
// file with another name, EPERM for another user's file). So no word writes
// through a hard link the owner planted, into whatever file it leads to.
int path_stat(const char* path, struct ::stat* st) noexcept;

// Where a path call acts: beneath an open door, the folder holding the last
// name opened from the root's descriptor (no link followed) and that name;
// elsewhere the working folder and the path as it is. For the calls on a
// folder and a name that the ones above do not cover.
struct Place {
  confine::DoorRef door;  // holds the root's descriptor open
  Fd holder;              // the folder, where it is not the root itself
  int dirfd = AT_FDCWD;
  const char* name = nullptr;
  std::string rel;     // what `name` points into beneath a door
  bool root = false;   // the path names the root itself
};
// False with errno set where the folder cannot be reached.
bool place(const char* path, Place& p) noexcept;
// A call on `name` in the folder `dirfd`: for AT_FDCWD, `dirfd` and `name`
// become `p`'s (see above: the root itself is its descriptor and "."); any
// other folder is already open and stays. False with errno set.
bool place_at(int& dirfd, const char*& name, Place& p) noexcept;
int path_lstat(const char* path, struct ::stat* st) noexcept;
int path_mkdir(const char* path, mode_t mode) noexcept;
int path_unlink(const char* path) noexcept;
int path_rmdir(const char* path) noexcept;
int path_rename(const char* from, const char* to) noexcept;
int path_link(const char* from, const char* to) noexcept;
// path_rename and path_link onto `name` in the folder `dirfd` already open.
int path_rename_into(const char* from, int dirfd, const char* name) noexcept;
int path_link_into(const char* from, int dirfd, const char* name) noexcept;
// path_link of `name` in the folder `dirfd` already open onto the path `to`.
int path_link_from(int dirfd, const char* name, const char* to) noexcept;
int path_symlink(const char* target, const char* path) noexcept;
int path_access(const char* path, int mode) noexcept;
ssize_t path_readlink(const char* path, char* buf, std::size_t size) noexcept;
int path_chmod(const char* path, mode_t mode) noexcept;
// The filesystem under `path` (a link at its last name is not followed
// beneath a door; the root itself is its own descriptor).
int path_statfs(const char* path, struct ::statfs* sf) noexcept;

// Whether two status results describe the same file (device and inode):
// how a name is checked to still lead to the file a descriptor holds.
inline bool same_file(const struct ::stat& a, const struct ::stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// ---- Locks, reads and writes -------------------------------------------------

// flock through signal interruptions; 0 or -1 with errno set.
int flock_retrying(int fd, int op) noexcept;

// Writes all of `bytes`; false with errno set on failure (EIO for a write
// that took nothing).
bool write_all(int fd, std::span<const std::byte> bytes) noexcept;
bool write_all(int fd, std::string_view text) noexcept;

// One read(2) through signal interruptions: the count read (0 at the end of
// the file), or -1 with errno set.
ssize_t read_retrying(int fd, std::span<std::byte> buf) noexcept;
// pwrite(2) of all of `bytes` at `offset`, through short writes and signal
// interruptions; false with errno set when a write fails. Several writers
// may fill disjoint ranges of one file without sharing an offset.
bool pwrite_all(int fd, std::span<const std::byte> bytes, std::uint64_t offset) noexcept;
// Reads until `buf` is full or the end of the file; the count read, or -1
// with errno set.
ssize_t read_full(int fd, std::span<std::byte> buf) noexcept;
// pread(2) from `offset` until `buf` is full or the end of the file; the
// count read, or -1 with errno set.
ssize_t pread_full(int fd, std::span<std::byte> buf, std::uint64_t offset) noexcept;
// Appends the rest of the file to `out`, but at most `limit` bytes, so an
// input under a cap is never read whole without bound (read limit + 1 bytes
// to tell a file at the cap from one above it); false with errno set on
// failure (what was read before it stays appended), ENOMEM when what was
// read cannot be held. The buffer never grows past its size plus `limit`. The limit has no
// default: every reader names one (SIZE_MAX only for a kernel file, which
// the kernel bounds), and sys::read_capped (whole_file.hpp) refuses a file
// past it.
bool read_to_end(int fd, std::string& out, std::size_t limit);
bool read_to_end(int fd, std::vector<std::uint8_t>& out, std::size_t limit);

// ---- Output files a user names ----------------------------------------------------

// The roots of the stores a command has open, in or below which it writes
// no output (see open_output).
using StoreRoots = std::vector<std::filesystem::path>;

// An output file open_output opened, written through get() and finished by
// close(). Move-only; not for sharing between threads.
class Output {
 public:
  Output() noexcept = default;
  Output(Output&&) noexcept = default;
  Output& operator=(Output&&) noexcept = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() = default;

  int get() const noexcept { return fd_.get(); }
  // Whether the output is the file standard output is open on
  // (`/dev/stdout`, `/dev/fd/1`, or the file standard output was sent to):
  // its bytes then go through standard output's own open file, as a
  // caller's own writes there would, and a caller that prints a report on
  // standard output besides leaves it out, as it does when it writes its
  // output there itself. Still known once the output is closed.
  bool is_stdout() const noexcept { return stdout_; }
  // Closes the file, whose error counts (a network filesystem may only
  // report a failed write there). No sync; the output is done either way.
  std::expected<void, err::IoError> close();

 private:
  friend std::expected<Output, err::IoError> open_output(const std::filesystem::path& path,
                                                         const std::vector<std::filesystem::path>& stores);
  Output(Fd fd, bool to_stdout) noexcept : fd_(std::move(fd)), stdout_(to_stdout) {}

  Fd fd_;
  bool stdout_ = false;
};

// Opens the output `path` names, in place, as a plain open for writing
// would: a name not there yet is created (0666 before the umask), an
// existing file is truncated and keeps its mode, its owner and its other
// names, and a symbolic link at the final name is followed (by the rules
// below), so it stays a link and the file it leads to (or the name it
// leads to, created) receives the bytes. Nothing is put beside the output
// and nothing renamed over it: no temporary, no rename, no sync; a word
// stopped while writing leaves the file partly written, and nothing else.
// So the kernel judges the file itself: one the caller may not write (0444)
// is refused EACCES, and one it may write is written even in a folder it
// cannot write. A folder that refuses a name in it (a new name where it may
// not be written, any name where it may not be searched) is named: a
// program-raised refusal "{folder}: Permission denied (os error 13)". A FIFO, a device or a link the kernel follows (/dev/fd/N, a
// process substitution's pipe) is written where it stands; opening a FIFO
// waits for its reader. A name like "-" is just a file of that name.
//
// An existing regular file with more than one name is refused, seen on the
// descriptor opened (the file the open reached, whatever led there) before
// a byte of it is truncated: writing it would change every other name of
// it, a store's document or object among them. A file that is the one
// standard output is open on (same device and inode, looked at before it
// is opened for writing) is written as standard output is (see
// is_stdout): not opened again, which a pipe of another user's would
// refuse, neither truncated nor judged by its names, since the caller
// chose it when it chose where standard output goes.
//
// The kernel's protections of shared folders hold here whether or not the
// kernel enforces them: anyone may plant a name in a sticky folder others
// can write (/tmp, a shared drop folder), and following or opening it would
// hand the caller's bytes to whatever the planter chose. So
//   - a symbolic link anywhere on the path (a folder on the way, the final
//     name, or one reached through another link) that stands in a sticky
//     world-writable folder is followed only when it belongs to the caller
//     (effective uid) or to the folder's owner;
//   - a folder anywhere on the path, in a sticky folder its group or others
//     may write, is entered only when it belongs to the caller or to the
//     folder's owner: another's folder there is theirs to read and to
//     rename within, so whatever is written below it, at any depth, is
//     theirs too;
//   - an existing FIFO or regular file at the final name, in a sticky
//     folder its group or others may write, is opened only when it belongs
//     to the caller or to the folder's owner; another's FIFO is refused
//     without being opened, so it never blocks.
// Nor does an output land on a store's own files: a final name in the root
// of one of `stores` or in any folder below it is refused, the folders
// compared by device and inode, whatever path led there; so is one a link
// at the final name leads to.
// A refusal is the program's own error (os_code 0, of the permission-denied
// kind, see output_refused), its message naming the owners (or the store,
// or a file's count of names), and the refused entry's path where it is not
// `path` itself; the step the caller puts before it names `path`. The path
// is walked one name at a time from "/" or the working directory through
// descriptors, each link read from the entry that was judged and its text
// walked the same way (at most 40 links, then ELOOP), so nothing is
// resolved twice and a name swapped between the look and the open is never
// written through. A link in /proc
// (/dev/fd/N, a process substitution's pipe) is followed by the kernel
// itself: it names an open file, not a path. A folder others may write
// without the sticky bit cannot be protected: anyone can replace any name in
// it. The working directory a relative path starts from is where the caller
// stands, and is not judged.
std::expected<Output, err::IoError> open_output(const std::filesystem::path& path, const StoreRoots& stores = {});
// open_output, the whole of `bytes`, then the close. After a failure the
// file may hold any prefix of `bytes`.
std::expected<void, err::IoError> write_output(const std::filesystem::path& path, std::string_view bytes,
                                               const StoreRoots& stores = {});
// Whether open_output_dir makes the folders of the path that do not exist
// yet (0777 before the umask).
enum class Parents : bool { Existing, Make };
// The folder `path` opened for *at calls and listing (O_RDONLY |
// O_DIRECTORY), walked by open_output's rules, with its missing folders made
// when `parents` says so (one made meanwhile by someone else counts as made,
// and is judged as any entry is): for writers that place files inside a
// folder the user names (a checkout, a temporary renamed into place). Its
// final name is judged as every folder on the way is, a FIFO or file there
// included: another user's FIFO or file at that name, in a sticky folder its
// group or others may write, is refused as above rather than failing as
// ENOTDIR. A level this call made is its own and not judged, and nothing is
// made below a refused level. The folder reached must not be the root of
// one of `stores` nor lie below one; nothing is made there either.
std::expected<Fd, err::IoError> open_output_dir(const std::filesystem::path& path, Parents parents,
                                                const StoreRoots& stores = {});
// The way to a store root that a writer makes or writes, opened as
// open_output_dir opens a folder to write into, for the user the word acts
// as there and more strictly, since a store stays where it is made for as
// long as it lives:
//   - it is judged for the owner of the folder reached where the caller is
//     root and the folder holds something (root acts in another user's
//     store as that user, so it passes where that user's own word passes),
//     and for the caller otherwise: where it makes a level, or the folder
//     is empty (the store it makes there, as what it makes, is its own);
//   - a folder on the way (each one holding a level of the path, the one
//     holding the root included) that its group or others may write without
//     the sticky bit is refused before anything is entered or made in it,
//     whoever owns it: anyone who may write it can rename any name in it
//     away and put one of their own making there.
//     Refused as the program's own error "{folder}: a folder of uid {uid}
//     that others may write without the sticky bit is not written below
//     (anyone who may write it can replace any name in it)";
//   - a level it makes is 0755 before the umask, writable by its owner alone.
std::expected<Fd, err::IoError> open_store_way(const std::filesystem::path& root, Parents parents);
// Whether an output failure is a refusal of the shared-folder rules above
// rather than an operating-system error: a caller that reports other
// failures in a form of its own still reports this one as a denied
// permission.
inline bool output_refused(const err::IoError& e) noexcept { return e.os_code == 0 && e.denied; }
// The refusal of an output that could not be opened or written, "{step}:
// {error}": PERMISSION_DENIED for a refusal of the rules above, IO_FAILED
// for anything else.
err::Refusal output_refusal(std::string_view step, const err::IoError& e);

// ---- Directories ---------------------------------------------------------------

// Whether opening a directory follows a symbolic link at its own name.
enum class Links : bool { Follow, NoFollow };

// An open directory stream, closed when dropped. Move-only. It reads the
// directory's records itself, a buffer at a time: the C library's stream
// would add a status call and two descriptor-flag calls to every opening,
// which a walk over tens of thousands of fan-out directories pays for each.
class DirStream {
 public:
  // `dir` opened for listing; the open's error otherwise.
  static std::expected<DirStream, err::IoError> open(const std::filesystem::path& dir,
                                                     Links links = Links::Follow);
  // `name` below the directory `parent` (or AT_FDCWD) opened for listing.
  static std::expected<DirStream, err::IoError> open_at(int parent, const char* name,
                                                        Links links = Links::Follow);

  DirStream(DirStream&& o) noexcept = default;
  DirStream& operator=(DirStream&& o) noexcept = default;
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  ~DirStream() = default;

  // The next entry's name ("." and ".." left out), valid until the next
  // call; none at the end of the listing; the error of a failed read.
  std::expected<std::optional<std::string_view>, err::IoError> next() noexcept;
  // Every remaining name, in the directory's order.
  std::expected<std::vector<std::string>, err::IoError> names();
  // The stream's descriptor, for *at calls on its entries; owned by the
  // stream.
  int fd() const noexcept { return fd_.get(); }

 private:
  explicit DirStream(Fd fd);
  Fd fd_;
  std::unique_ptr<std::byte[]> buf_;  // the records of the last read
  std::size_t pos_ = 0, end_ = 0;     // the unread part of buf_
};

// Full paths of the entries of `dir`, sorted bytewise by name; an empty list
// when the directory does not exist. Refused under "read_dir {dir}" or
// "dir entry" (with Links::NoFollow, ELOOP for a link at `dir` itself).
err::Result<std::vector<std::filesystem::path>> read_dir(const std::filesystem::path& dir,
                                                         Links links = Links::Follow);

// mkdir with every missing parent (mode 0777 before the umask), links
// followed; an existing directory counts as made, a level made meanwhile by
// someone else too. An existing entry that is not a directory is EEXIST.
std::expected<void, err::IoError> make_dirs(const std::filesystem::path& dir);

// The directory holding the entry `path` names: its parent path, or "." for
// a relative path of one component (whose parent path, "", names nothing).
std::filesystem::path holding_dir(const std::filesystem::path& path);

// `path` without the slashes that end it ("s/rs/" is "s/rs"; "/" stays):
// the entry itself, where a final slash would make lstat judge what a link
// there leads to.
std::string without_trailing_slashes(const std::filesystem::path& path);

// The levels of `dir` that have no entry yet (lstat), from `dir` up to the
// first level that has one: what make_dirs(dir) is about to make.
std::vector<std::filesystem::path> missing_dirs(const std::filesystem::path& dir);

// Removes `name` below the open directory `parent` (or AT_FDCWD): a
// directory after everything in it, anything else, a symbolic link
// included, as the entry itself. Nothing is reached through a link, and
// each level is listed and emptied through its own descriptor, so a name
// swapped for a link meanwhile is never descended into. An entry that is
// already gone counts as removed; the first other failure stops the walk
// and is returned (what was removed before stays removed).
std::expected<void, err::IoError> remove_tree_at(int parent, const char* name);
// remove_tree_at of a directory, or of a symbolic link (the link itself,
// never followed); anything else at `name` is left in place and refused
// ENOTDIR, and an absent name is ENOENT.
std::expected<void, err::IoError> remove_dir_tree_at(int parent, const char* name);

// ---- Syncs ----
// Every file and directory sync of the library goes through these, so that
// the recorder below sees each one in the order it was made: proving what a
// writer makes durable, and when, depends on no sync being taken elsewhere.
// Each returns what fsync/fdatasync returns (-1 with errno set).
int sync_file(int fd, const std::filesystem::path& path) noexcept;
int datasync_file(int fd, const std::filesystem::path& path) noexcept;
int sync_dir_fd(int fd, const std::filesystem::path& path) noexcept;
// syncfs(2) on the filesystem holding `fd` (`path` names it for the
// recorder): when it returns 0, everything written on that whole filesystem
// before the call, file bytes and directory entries alike, is durable. One
// of these replaces any number of file and directory syncs, at the price of
// also flushing what other writers left dirty there.
int sync_filesystem(int fd, const std::filesystem::path& path) noexcept;

// Opens `dir` (following links) and fsyncs it; "fsync dir {dir}" classified.
// Always syncs: whether a sync is due is the caller's to decide.
err::Result<void> fsync_dir(const std::filesystem::path& dir);
// Syncs the directory that holds the entry of each of `made` (levels that
// make_dirs made, as missing_dirs listed them), in the order given: a new
// directory is only as durable as its name in its parent. The parent of a
// relative path's first component is the working directory. Refusals of
// fsync_dir; always syncs, as fsync_dir does.
err::Result<void> sync_made_dirs(std::span<const std::filesystem::path> made);
// Opens `dir` (following links) and syncs its whole filesystem;
// "syncfs {dir}" classified.
err::Result<void> syncfs_at(const std::filesystem::path& dir);

// Gives the unnamed file `fd` (made with O_TMPFILE and not O_EXCL) the name
// `path`, which must not exist. Through /proc/self/fd/<fd> first, which needs
// no capability; where /proc is not mounted, through linkat's AT_EMPTY_PATH,
// which the kernel may refuse to an unprivileged process (ENOENT). 0, or -1
// with errno set (EEXIST when the name is taken).
int link_unnamed(int fd, const std::filesystem::path& path) noexcept;
// The same for `name` in the folder `dirfd`, which is never walked again.
int link_unnamed_at(int fd, int dirfd, const char* name) noexcept;

// ---- Address space -------------------------------------------------------------

// Bytes this process may still map under its address-space limit (the soft
// RLIMIT_AS less what /proc/self/statm counts as mapped), 0 once it is
// spent; none when there is no limit or what is mapped cannot be read.
std::optional<std::uint64_t> address_space_left() noexcept;
// The stack that a thread started with default attributes maps.
std::uint64_t thread_stack_size() noexcept;

// ---- Messages ------------------------------------------------------------------

// A path as messages show it: its bytes, invalid UTF-8 replaced.
std::string show(const std::filesystem::path& path);

// The refusal of a failed system call, its message beginning with `step`:
// EMFILE/ENFILE: FD_HEADROOM "{step}: no file descriptor ({error})" (and
// descriptors::EXHAUSTED rises by one); ENOSPC/EDQUOT: CAPACITY_EXHAUSTED
// "{step}: the filesystem is full ({error})"; permission denied:
// PERMISSION_DENIED "{step}: {error}"; anything else: IO_FAILED
// "{step}: {error}". Capture the error (err::IoError::last()) before building
// the step text, which may overwrite errno.
std::unexpected<err::Refusal> classify_io(std::string_view step, const err::IoError& error);

// ---- Clocks and stamps ---------------------------------------------------------

// The wall clock in nanoseconds since the Unix epoch; 0 for a reading before
// the epoch or a clock that cannot be read.
Stamp wall_nanos() noexcept;

// Wall-clock nanoseconds, raised to one past the last stamp of this process
// where the clock has not moved past it: stamps of one process never
// repeat and always rise, from any number of threads.
// Names that carry a stamp carry the process id too; print stamps with fmt
// ("{}" handles unsigned __int128).
Stamp now_nanos_unique() noexcept;

// ---- Seams for tests -----------------------------------------------------------
namespace testing {

enum class SyncKind : std::uint8_t { File, Directory, Filesystem };

struct SyncEvent {
  SyncKind kind;
  std::filesystem::path path;
};

// While a recorder lives, every sync made through the functions above is
// appended to it, from any thread, whether or not the sync succeeded.
// SQLite's own syncs of the catalog are not included. One recorder at a time.
class SyncRecorder {
 public:
  SyncRecorder();
  ~SyncRecorder();
  SyncRecorder(const SyncRecorder&) = delete;
  SyncRecorder& operator=(const SyncRecorder&) = delete;
  std::vector<SyncEvent> events() const;
};

// While one lives, `link_unnamed` looks for the descriptor directory under
// `proc_fd` instead of "/proc/self/fd", so that a test can stand in a
// machine without /proc. One at a time.
class ProcFdDir {
 public:
  explicit ProcFdDir(std::string proc_fd);
  ~ProcFdDir();
  ProcFdDir(const ProcFdDir&) = delete;
  ProcFdDir& operator=(const ProcFdDir&) = delete;

 private:
  std::string path_;
};

}  // namespace testing

namespace detail {
// Nanoseconds of a wall-clock reading; 0 for a reading before the epoch.
Stamp nanos_since_epoch(std::int64_t sec, std::int64_t nsec) noexcept;
}  // namespace detail

}  // namespace morvelin_core::sys

// The metadata stamp keeps its module's name; it lives here because writer
// markers (catalog) use it as well as holds (store).
namespace morvelin_core::meta {

// The metadata stamp of hold ids and writer markers: wall-clock nanoseconds,
// strictly increasing within the process (the last stamp plus one whenever
// the clock does not move past it). Never fails.
sys::Stamp now_nanos_unique() noexcept;

namespace detail {
// The stamp that follows `last` for a clock reading of `reading`.
sys::Stamp next_stamp(sys::Stamp last, sys::Stamp reading) noexcept;
}  // namespace detail

}  // namespace morvelin_core::meta
