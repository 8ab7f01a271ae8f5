/*
 * Turns a conversion plan and its sources into one SHA-256 by feeding length-prefixed fields to a
 * running hash. `plan_digest` walks the sources and then the ops in the order given, `Stream`
 * gives it short names for the kinds of value, and `xform` adds a permutation's parameters.
 * Changing the order, width or tag of a write changes the digest, and with it the file name a
 * journal is found under.
 */
#include "core/ingest/journal/digest.hpp"

#include <cstdint>
#include <variant>

#include "core/base/values/sha256.hpp"

namespace morvelin_core::ingest::journal {

FieldHash& FieldHash::field(std::string_view bytes) {
  word(bytes.size());
  h_.update(bytes);
  return *this;
}

// Two words go in, so 5 is hashed as 08 and seven zero bytes, then 05 and seven zero bytes.
FieldHash& FieldHash::number(std::uint64_t n) {
  word(8);
  word(n);
  return *this;
}

std::string FieldHash::hex() { return sha256::hex(h_.finish()); }

// Shifting instead of copying memory fixes the byte order on any machine: 258 becomes 02 01 and
// six zero bytes.
void FieldHash::word(std::uint64_t n) {
  std::uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(n >> (8 * i));
  h_.update(std::span<const std::uint8_t>(le, 8));
}

namespace {

class Stream {
 public:
  void field(std::string_view bytes) { h_.field(bytes); }
  void u(std::uint64_t n) { h_.number(n); }
  // A one-byte field takes nine bytes in the stream where `u` writes sixteen, so swapping the two
  // changes the digest.
  void b(std::uint8_t v) { h_.field(std::string_view(reinterpret_cast<const char*>(&v), 1)); }
  // A name, then a dtype's name and each dimension.
  void typed(std::string_view name, dtype::Dtype d, std::span<const std::uint64_t> shape) {
    field(name);
    field(d.name());
    for (std::uint64_t dim : shape) u(dim);
  }
  std::string finish() { return h_.hex(); }

 private:
  FieldHash h_;
};

void xform(Stream& s, const fill::Xform& x) {
  std::visit(
      [&](const auto& f) {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, fill::Xform::SwapHalves>) {
          s.field("swap-halves");
          s.u(f.half);
        } else if constexpr (std::is_same_v<T, fill::Xform::Split>) {
          // The stacked-part form is the one transform written without a
          // tag word; the stored format is fixed, so it stays so.
          s.u(f.groups);
          for (std::uint64_t w : f.widths) s.u(w);
          s.b(f.part);
          s.u(f.unit);
        } else {
          s.field("transpose");
          s.u(f.rows);
          s.u(f.cols);
          s.u(f.elem);
        }
      },
      x.form);
}

}  // namespace

std::string plan_digest(const convert::Plan& plan, std::span<const transaction::SourceFile> sources) {
  Stream s;
  s.field(kPlanDigestTag);
  s.field(plan.converter);
  s.field(plan.movement);
  for (const auto& src : sources) {
    s.field(src.path.native());
    s.u(src.header.data_end);
    s.u(src.header.data_start);
    s.u(src.header.header_len);
    s.u(src.header.tensors.size());
    for (const auto& t : src.header.tensors) {
      s.typed(t.key, t.dtype, t.shape);
      s.u(t.begin);
      s.u(t.end);
    }
  }
  for (const auto& op : plan.ops) {
    s.field(op.component);
    s.field(op.key);
    s.typed(op.spec, op.dtype, op.shape);
    for (const auto& role : op.roles) {
      s.typed(role.role, role.dtype, role.shape);
      if (const auto* st = std::get_if<convert::Stream>(&role.bytes)) {
        s.field("stream");
        s.u(st->source);
        s.field(st->key);
      } else if (const auto* in = std::get_if<convert::Inherit>(&role.bytes)) {
        s.field("inherit");
        if (const auto* segs = in->part.body.if_segments()) {
          for (const auto& seg : segs->refs) {
            s.field(seg.sha256);
            s.u(seg.length);
          }
        }
      } else {
        // Whatever is neither a stream nor inherited must be a `Permute`; `std::get` throws for
        // another alternative, so a new one needs its own branch and tag.
        const auto& pm = std::get<convert::Permute>(role.bytes);
        s.field("permute");
        s.u(pm.source);
        s.field(pm.key);
        xform(s, pm.xform);
      }
    }
  }
  return s.finish();
}

}  // namespace morvelin_core::ingest::journal
