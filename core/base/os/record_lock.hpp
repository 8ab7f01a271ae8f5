// Open-file-description record locks and mode changes that leave record
// locks alone: the system calls under the store's lock files whose lock
// kind decides who can keep a writer out.
//
// A record lock of this kind belongs to the open file description, so two
// descriptions of one file conflict inside one process too, and closing
// another descriptor of the file leaves it alone (a process-owned POSIX
// lock is dropped by any close of the file). A shared lock needs the file
// open for reading, an exclusive one open for writing: a user who may only
// read a file can never hold it exclusively, whereas a flock of any kind
// needs only a descriptor. Stateless and thread-safe.
#pragma once

#include <sys/types.h>

namespace morvelin_core::sys {

// F_OFD_SETLK (never waiting) of `type` (F_RDLCK, F_WRLCK or F_UNLCK) on
// bytes [start, start + len) of `fd`, len 0 meaning to the end of the file,
// through signal interruptions. 0, or -1 with errno set (EAGAIN or EACCES
// while another holder conflicts, EBADF for a lock the open mode forbids).
int ofd_lock(int fd, short type, off_t start, off_t len) noexcept;

// The kind of lock (F_RDLCK or F_WRLCK) that some other holder keeps on
// bytes [start, start + len) of `fd` against a lock of `type`: F_UNLCK when
// none conflicts, -1 with errno set when the kernel cannot say. Every other
// open file description counts, this process's own record locks included.
int ofd_conflict(int fd, short type, off_t start, off_t len) noexcept;

// The process holding a POSIX record lock on bytes [start, start + len)
// of `fd` that conflicts with a write lock there: its pid, 0 when there is
// none, -1 when the holder has no process (an open-file-description lock)
// or the kernel cannot say. This process's own POSIX locks never count.
pid_t record_holder(int fd, off_t start, off_t len) noexcept;

// chmod of the file that an O_PATH descriptor holds (fchmod refuses those):
// how a file's mode changes without an ordinary descriptor of it, whose
// closing would drop every POSIX record lock this process holds on the
// file (SQLite's on the catalog among them). 0, or -1 with errno set.
int chmod_opath(int fd, mode_t mode) noexcept;

}  // namespace morvelin_core::sys
