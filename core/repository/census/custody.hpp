// Source custody, as the storage census reads it: the record `custody.json`
// of an ingest session (`tmp/ingest/<session>/custody.json`) that names the
// objects a host handed to an outside custodian, and `live`, every digest
// under custody in any session of a store. Conversion and derivation still
// count such objects although their local copies may be gone, so the
// census lets a closure pass over them and collection keeps them.
//
// The record: canonical JSON {"format": "morvelin.source-custody/1",
// "objects": [{"evidence", "object"}...]} in ascending digest order, at most
// 64 MiB; evidence is 1 to 1,024 printable ASCII bytes without spaces.
//
// Reading only; no lock, no shared state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/format/canon.hpp"
#include "core/format/ids.hpp"

namespace morvelin_core::ingest::custody {

inline constexpr std::string_view kFormat = "morvelin.source-custody/1";
inline constexpr std::size_t kByteCap = 67'108'864;

class Custody : public ids::Plain<Custody> {
 public:
  static constexpr std::size_t kByteCap = custody::kByteCap;

  // Digest -> (length, evidence), in digest order.
  std::map<std::string, std::pair<std::uint64_t, std::string>, std::less<>> objects;

  // Fields under "Custody": "format" exactly kFormat (WRONG_TYPE "source
  // custody has an unknown format"), "objects" an array of {"evidence",
  // "object"} read under "Custody.objects" / "Custody.object"; KEY_GRAMMAR
  // "custody evidence is 1..=1024 printable ASCII bytes without spaces";
  // DUPLICATE_KEY "source custody repeats an object".
  static err::Result<Custody> from_value(const canon::Value& value);
  canon::Value to_value() const;
  // (reference, evidence) pairs in digest order.
  std::vector<std::pair<ids::ObjectRef, std::string>> rows() const;
};

// KEY_GRAMMAR "custody evidence is 1..=1024 printable ASCII bytes without
// spaces" unless `evidence` is 1 to 1,024 bytes of 0x21..0x7E.
err::Result<void> check_evidence(std::string_view evidence);
// IO_FAILED "source custody {step}: {error}".
std::unexpected<err::Refusal> io(std::string_view step, const err::IoError& e);

// The custody of one session directory under root/tmp/ingest; empty when
// the session has none. IO_FAILED "source custody open: {error}" / "source
// custody read: {error}"; the canonical reader's and the record's refusals.
err::Result<Custody> read_session(const std::filesystem::path& root, std::string_view session);

// Every digest under custody in any session directory of root/tmp/ingest;
// empty without that directory. IO_FAILED "list sessions: {error}"; the
// first refusal of a session's record.
err::Result<std::set<std::string, std::less<>>> live(const std::filesystem::path& root);

}  // namespace morvelin_core::ingest::custody
