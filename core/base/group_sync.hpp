// Group commit of syncs: the file and directory syncs that threads of one
// process ask for at the same time are made in one pass by one of them.
//
// A durable put waits for two syncs of its own (its temporary's bytes, then
// the fan-out directory that received its name). When many puts run at once,
// each thread syncing by itself forces the filesystem through one journal
// commit after another and the same directory may be synced twice in a row.
// Here a thread that finds no pass running leads the next one: it takes every
// request queued so far, syncs each file once and each directory once (in
// that order, files first, so that a name is never made durable before the
// bytes it names), publishes every request's result and wakes the others.
// Requests that arrive while a pass runs wait together for the next one; no
// delay is added to gather them.
//
// Every sync still goes through sys::sync_file / sys::sync_dir_fd, so the
// sync recorder sees each one. A request returns only after all of its own
// syncs were made and succeeded: a caller may acknowledge what it synced as
// soon as the call returns. Safe from any number of threads; the process-wide
// state is created on first use and never destroyed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>

#include "core/base/err.hpp"

namespace morvelin_core::sys {

// A file to fsync: a descriptor the caller keeps open until the call
// returns, the path shown in the recorder, and the step a failure is
// classified under ("fsync temp").
struct FileSync {
  int fd = -1;
  const std::filesystem::path* path = nullptr;
  std::string_view step;
};

// Syncs `files` and then `dirs` (opened by path) in the next pass. The first
// failure among this request's own syncs is its result: the step of the file
// classified, or "fsync dir {dir}" as sys::fsync_dir says it. A directory
// asked for by several requests of one pass is synced once and its outcome
// given to each.
err::Result<void> sync_grouped(std::span<const FileSync> files, std::span<const std::filesystem::path> dirs);

namespace testing {

// While a gate lives, no pass starts unless the gate lets it: tests line up
// concurrent requests and watch one pass serve them all. One gate at a time;
// dropping it lets every later pass run freely.
class PassGate {
 public:
  PassGate();
  PassGate(const PassGate&) = delete;
  PassGate& operator=(const PassGate&) = delete;
  ~PassGate();
  // Waits until at least `n` requests are queued and no pass runs.
  void wait_queued(std::size_t n);
  // Lets one pass take everything queued and waits until it has finished.
  void pass_one();
};

}  // namespace testing

}  // namespace morvelin_core::sys
