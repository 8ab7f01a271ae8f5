/*
 * Checks how a failed SQL step becomes a refusal: SQLITE_FULL gives CAPACITY_EXHAUSTED, while the
 * busy and write-error codes tried here give IO_FAILED, and the detail is the step, a colon and
 * SQLite's message.
 */
#include "core/catalog/classify_sql.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace {

namespace catalog = morvelin_core::catalog;
using morvelin_core::err::Code;
using morvelin_core::err::Refusal;

TEST(ClassifySql, FullIsCapacityEverythingElseIoFailed) {
  EXPECT_EQ(catalog::classify_sql("commit blob admission", SQLITE_FULL, "database or disk is full")
                .error(),
            (Refusal{Code::CAPACITY_EXHAUSTED, "commit blob admission: database or disk is full"}));
  EXPECT_EQ(catalog::classify_sql("begin blob admission", SQLITE_BUSY, "database is locked").error(),
            (Refusal{Code::IO_FAILED, "begin blob admission: database is locked"}));
  EXPECT_EQ(catalog::classify_sql("step", SQLITE_IOERR_WRITE, "disk I/O error").error().code,
            Code::IO_FAILED);
}

}  // namespace
