// Test helper: another user's reader of a catalog, as a program of that
// user runs it on a store prepared for readers.
#pragma once

#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/child.hpp"

namespace mvtest {

// A child that, as the user nobody, opens the catalog `db` read-only with
// SQLite's own layer and holds a read transaction (the SHARED range and a
// read mark) until told to end. Needs root.
inline Child foreign_reader(const std::filesystem::path& db) {
  return Child([db](Child& self) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) ::_exit(3);
    if (sqlite3_exec(raw, "BEGIN; SELECT count(*) FROM morvelin_operations;", nullptr, nullptr, nullptr) != SQLITE_OK)
      ::_exit(4);
    self.ready();
    self.command();
  });
}

}  // namespace mvtest
