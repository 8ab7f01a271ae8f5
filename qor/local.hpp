// qor's local store and object words: they work on one store root on this
// machine (or on a single file) and print human-readable report lines.
#pragma once

#include <string>

#include "qor/main.hpp"

namespace qor {

// `qor id <file>`: names a document file and says what kind it is.
int cmd_id(const std::string& path);

}  // namespace qor
