// Conversion-journal maintenance that callers need without holding a
// journal open: whether the segments a journalled (or accepted) part names
// still stand in the store, so that a resumed writer keeps only parts whose
// bytes are still there.
//
// Reads only; safe on any thread.
#pragma once

#include "core/header/header.hpp"
#include "core/store/store.hpp"

namespace morvelin_core::ingest::journal {

// True when every segment of `part` is a stored blob of its recorded length
// whose verification record agrees with the file (a blob without a current
// record is verified first, never trusted blindly). True for an inline part
// and for an empty segment list. Every failure reads as false.
bool segments_still_stand(const store::Store& store, const header::Part& part);

}  // namespace morvelin_core::ingest::journal
