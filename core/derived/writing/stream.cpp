/*
 * Moves declared bytes from a reader into an open transaction. Parts are stored as objects first,
 * then journaled, then accepted in the catalog, and that order keeps unaccepted objects named.
 * Configs are read between two catalog transactions, the first finding the byte limit and the
 * second appending the canonical text under a fresh check. The two bound functions apply the same
 * row or session checks without reading any payload, so a caller can size a write beforehand.
 */
#include "core/derived/writing/stream.hpp"

#include <algorithm>

#include "core/derived/records/catalog_rows.hpp"
#include "core/derived/records/roots.hpp"

namespace morvelin_core::derived {

namespace {

using err::Code;
using err::quote;

// A grant of 1,000 bytes gives a limit of 1,000; a grant above the cap gives the cap. The result
// therefore stays small enough that adding one to it cannot wrap.
std::uint64_t config_limit(const Declaration& d) { return std::min<std::uint64_t>(d.max_new_bytes, kConfigCap); }

// The pointer aims into the vector and is valid until the vector grows or is destroyed; null means
// no row has the id.
TransactionRow* find_row(std::vector<TransactionRow>& rows, std::string_view id) {
  auto it = std::find_if(rows.begin(), rows.end(), [&](const TransactionRow& r) { return r.id == id; });
  return it == rows.end() ? nullptr : &*it;
}

// Every accepted config together with the declared additions must fit the
// output grant; applied to every declaration, so that configs alone can
// never carry a transaction past what its producer was granted.
err::Result<void> check_grant(const Declaration& d, const TransactionRow& row) {
  std::uint64_t total = MV_TRY(d.planned_additions()).bytes;
  bool over = false;
  // Once an addition wraps, the short circuit stops further adding, so a wrapped total cannot pass
  // for a small one.
  for (const auto& c : row.added_configs) over = over || __builtin_add_overflow(total, c.canonical_json.size(), &total);
  if (over || total > d.max_new_bytes) {
    return err::refuse(Code::QUOTA_EXHAUSTED, "configs and companion/tensor additions exceed output grant");
  }
  return {};
}

}  // namespace

err::Result<void> require_added_config(const Declaration& declaration, std::string_view name) {
  for (const auto& c : declaration.configs) {
    if (c.name == name && c.kind != ConfigDeclaration::Kind::Copy) return {};
  }
  return err::refusef(Code::MISSING_FIELD, "{} is not a declared added config", quote(name));
}

err::Result<checkpoint::Written> add_indexed_part_erased(const store::Store& writer, const meta::Meta& meta,
                                                         std::string_view id, std::uint64_t session,
                                                         const Additions& additions, std::string_view component,
                                                         std::string_view key, std::string_view role,
                                                         store::ReaderRef reader, checkpoint::SegmentLanes* lanes) {
  MV_TRY(transaction_id(id));
  // Checked before streaming so that a stale session is turned away before it stores objects;
  // acceptance below is given the session again because it may change meanwhile.
  MV_TRY(meta::check_session(meta, id, session));
  const PartDeclaration* declared = MV_TRY(additions.get(component, key, role));
  const std::string label = fmt::format("{}/{}#{}", component, key, role);
  checkpoint::Written written = MV_TRY(checkpoint::objectize(writer, label, declared->shape, declared->dtype, reader, lanes));
  // Asks for one byte past the declared size. A reader with 25 bytes for a 24-byte part is refused
  // here instead of having its last byte dropped.
  std::byte tail[1];
  auto extra = reader.read(tail);
  if (!extra) return err::refusef(Code::IO_FAILED, "read addition tail: {}", extra.error().detail);
  if (*extra != 0) return err::refusef(Code::LENGTH_MISMATCH, "{} produced bytes beyond its declared shape", label);
  std::vector<ids::ObjectRef> segments;
  // An inline part has no segments, so the list stays empty and the verification loop does
  // nothing.
  if (const auto* segs = written.part.body.if_segments()) segments = segs->refs;
  for (const auto& s : segments) {
    auto file = MV_TRY(writer.open_verified(s.sha256));
    if (file.length != s.length) {
      return err::refusef(Code::LENGTH_MISMATCH, "{} verified length changed after admission", s.id());
    }
  }
  // Named for the collector before the catalog accepts the part: from here
  // until acceptance the objects are referenced by nothing else.
  MV_TRY(roots::append_parts(writer, id, segments));
  MV_TRY(meta::accept_part(meta, id, session,
                           AddedPart{written.part, std::string(component), std::string(key), std::string(role)}));
  return written;
}

err::Result<void> add_config_erased(const meta::Meta& meta, std::string_view id, std::uint64_t session,
                                    std::string_view name, store::ReaderRef reader) {
  MV_TRY(transaction_id(id));
  std::uint64_t limit = 0;
  {
    // The braces end this catalog transaction before the reader is touched, so a slow reader does
    // not keep it open. Just the limit is carried out; the row is fetched again later.
    auto txn = MV_TRY(meta::txn_for(meta, id));
    const TransactionRow* row = MV_TRY(open_row(txn.rows, id, session));
    auto d = MV_TRY(declaration(*row));
    MV_TRY(require_added_config(d, name));
    limit = config_limit(d);
  }
  std::string bytes;
  // At most 64 KiB at a time. The extra byte also keeps the buffer non-empty for a limit of zero,
  // where an empty input still reaches its end and one byte is refused.
  std::vector<std::byte> buf(static_cast<std::size_t>(std::min<std::uint64_t>(1 << 16, limit + 1)));
  for (;;) {
    auto n = reader.read(buf);
    if (!n) return err::refusef(Code::IO_FAILED, "read config: {}", n.error().detail);
    if (*n == 0) break;
    bytes.append(reinterpret_cast<const char*>(buf.data()), *n);
    // Never more than limit + 1 bytes: enough to tell a config at the cap
    // from one above it.
    if (bytes.size() > limit) return err::refuse(Code::SIZE_CAP, "config exceeds the output or document byte cap");
    // Shrinks the buffer to what may still arrive: with limit 10 and 4 bytes read, 7 remain. The
    // size check above guarantees at least 1, since a zero-length read would look like the end of
    // the input.
    buf.resize(static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), limit + 1 - bytes.size())));
  }
  // Canonicalised outside any transaction. The limit was applied to the raw bytes, whereas the
  // duplicate check and the grant use the canonical ones.
  const std::string canonical = MV_TRY(header::canonical_config(fmt::format("config {}", quote(name)), bytes));
  auto txn = MV_TRY(meta::txn_for(meta, id));
  MV_TRY(open_row(txn.rows, id, session));
  // Dereferenced without a null test because open_row has just succeeded for the same id on the
  // same rows.
  TransactionRow& row = *find_row(txn.rows, id);
  for (const auto& c : row.added_configs) {
    if (c.name != name) continue;
    // A repeat returns before the commit and leaves the row alone. Two inputs that differ just in
    // whitespace have the same canonical form and count as equal.
    if (c.canonical_json == canonical) return {};
    return err::refusef(Code::TRANSACTION_CONFLICT, "added config {} differs from accepted bytes", quote(name));
  }
  row.added_configs.push_back(AddedConfig{std::string(name), canonical});
  row.normalize();
  auto d = MV_TRY(declaration(row));
  // Runs after the append so that the new config is part of the total; a refusal returns without
  // committing the changed row.
  MV_TRY(check_grant(d, row));
  return std::move(txn).commit();
}

err::Result<std::uint64_t> part_write_bound(const meta::Meta& meta, std::string_view id, std::uint64_t session,
                                            const Additions& additions, std::string_view component,
                                            std::string_view key, std::string_view role) {
  MV_TRY(transaction_id(id));
  MV_TRY(meta::check_session(meta, id, session));
  const PartDeclaration* p = MV_TRY(additions.get(component, key, role));
  // The element count and the byte count are checked separately, as either product can overflow. A
  // 2x3 shape of 4-byte elements gives 6, then 24.
  const std::uint64_t elements = MV_TRY(dtype::checked_elements("derived part write", p->shape));
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(elements, p->dtype.size(), &bytes)) {
    return err::refuse(Code::ARITH_OVERFLOW, "derived part write: byte count overflow");
  }
  return bytes;
}

err::Result<std::uint64_t> config_write_bound(const meta::Meta& meta, std::string_view id, std::uint64_t session,
                                              std::string_view name) {
  MV_TRY(transaction_id(id));
  auto conn = MV_TRY(catalog::connect(meta.catalog_path()));
  std::vector<TransactionRow> rows;
  // An absent row leaves the vector empty, and open_row then decides the refusal just as it does
  // for the writing path.
  if (auto row = MV_TRY(meta::read_derived_row(conn, id))) rows.push_back(std::move(*row));
  const TransactionRow* row = MV_TRY(open_row(rows, id, session));
  auto d = MV_TRY(declaration(*row));
  MV_TRY(require_added_config(d, name));
  // Limits one config by itself. Accepted configs are not subtracted, so with a grant of 1,000 and
  // 900 already accepted this still answers 1,000, and check_grant may refuse the write.
  return config_limit(d);
}

}  // namespace morvelin_core::derived
