// Test helper: the one check that a result is a given refusal, code and
// detail both, so every test reads a refusal the same way.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "core/base/values/err.hpp"

namespace mvtest {

// Fails (and returns) when `r` holds a value; otherwise checks its code and
// its detail text exactly. Put a SCOPED_TRACE around it to name a case.
template <class T>
void expect_refusal(const morvelin_core::err::Result<T>& r, morvelin_core::err::Code code, std::string_view detail) {
  ASSERT_FALSE(r.has_value()) << "expected " << morvelin_core::err::as_str(code) << ": " << detail;
  EXPECT_EQ(r.error().code, code) << r.error().text();
  EXPECT_EQ(r.error().detail, detail);
}

}  // namespace mvtest
