// Test helpers for derived outputs: a real store with its metadata, a real
// source checkpoint retained by a repository document, a declaration over
// it, and readers that give a part's bytes with chosen faults.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/collect/gc.hpp"
#include "core/derived/writing/begin.hpp"
#include "core/derived/records/declaration.hpp"
#include "core/derived/writing/stream.hpp"
#include "core/derived/records/sessions.hpp"
#include "core/repository/documents/commit.hpp"
#include "tests/support/checkpoints.hpp"
#include "tests/support/header_fixtures.hpp"
#include "tests/support/objects.hpp"

namespace mvtest {

namespace dv = morvelin_core::derived;

// "sha256:" and 64 hex digits made of `seed`.
inline std::string txn_id(unsigned seed) { return "sha256:" + oracle_hex(fmt::format("txn-{}", seed)); }

// The retention check collection answers, as callers above the derived
// layer hand it in.
inline dv::Unretained unretained() {
  return [](const morvelin_core::store::Store& s, std::span<const morvelin_core::ids::ObjectRef> m) {
    return morvelin_core::gc::unretained_manifests(s, m);
  };
}

// Records `manifest` as the one checkpoint of repository acme/`name`.
inline void retain(const morvelin_core::store::Store& store, const morvelin_core::ids::ObjectRef& manifest,
                   std::string_view name = "base") {
  auto n = *morvelin_core::repository::RepositoryName::make("acme", name);
  auto r = morvelin_core::store::apply_repository(
      store, std::nullopt, morvelin_core::repository::Mutation{morvelin_core::repository::PutCheckpoint{n, manifest}},
      morvelin_core::store::Fault{});
  ASSERT_TRUE(r) << r.error().text();
}

// A store with metadata and one retained source checkpoint (component
// "unet": "edge" u8 [256], "over" u8 [257], "tiny" f32 [2, 2]).
struct DerivedStore : FreshStoreWithMeta {
  explicit DerivedStore(const std::filesystem::path& base = "/tmp") : FreshStoreWithMeta(base) {
    built = build_checkpoint(*store, false);
    retain(*store, built.manifest_ref);
  }
  Built built;
};

inline dv::PartDeclaration written_part(std::uint64_t bytes) {
  dv::PartDeclaration p;
  p.role = "data";
  p.shape = {bytes};
  p.dtype = morvelin_core::dtype::Dtype::U8;
  return p;
}

inline dv::TensorDeclaration written_tensor(std::string key, std::uint64_t bytes) {
  dv::TensorDeclaration t;
  t.key = std::move(key);
  t.shape = {bytes};
  t.dtype = morvelin_core::dtype::Dtype::U8;
  t.encoding = plain_spec().object_id();
  t.parts = {written_part(bytes)};
  return t;
}

// Component "unet" copied from the source with "over" dropped and "new"
// (u8 [`bytes`], written by the producer) added; one added config "extra".
inline dv::Declaration declaration_over(const Built& built, std::uint64_t bytes = 300) {
  dv::Declaration d;
  d.sources = {{"base", built.manifest_ref}};
  dv::ComponentDeclaration c;
  c.name = "unet";
  c.source = "base";
  c.source_component = "unet";
  c.drop = {"over"};
  c.add = {written_tensor("new", bytes)};
  d.components = {c};
  d.configs = {{"extra", dv::ConfigDeclaration::Kind::Add, {}, {}}};
  d.order = {{"unet", "edge"}, {"unet", "new"}, {"unet", "tiny"}};
  d.work_fingerprint = "sha256:" + std::string(64, 'f');
  d.max_new_bytes = bytes + 1024;
  return d;
}

// The first `n` bytes of a deterministic stream, handed out in reads of at
// most `step` bytes.
class PartReader {
 public:
  PartReader(std::string bytes, std::size_t step = 1 << 20) : bytes_(std::move(bytes)), step_(step) {}
  morvelin_core::err::Result<std::size_t> read(std::span<std::byte> buf) {
    const std::size_t n = std::min({buf.size(), bytes_.size() - at_, step_});
    std::memcpy(buf.data(), bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t step_;
  std::size_t at_ = 0;
};

// A writer opened on a DerivedStore over `declaration_over`: the begin's
// guards and the writer's own store.
struct Writer {
  dv::Begin begun;
  morvelin_core::store::Store store;
};

inline std::optional<Writer> open(const DerivedStore& f, const std::string& id, std::uint64_t session,
                                  std::uint64_t bytes = 300,
                                  const std::optional<morvelin_core::ids::ObjectRef>& checkpoint = std::nullopt) {
  auto b = dv::begin(*f.store, *f.meta, id, session, declaration_over(f.built, bytes), unretained(), checkpoint);
  EXPECT_TRUE(b) << (b ? "" : b.error().text());
  if (!b) return std::nullopt;
  auto w = dv::writer_store(*f.store);
  EXPECT_TRUE(w) << (w ? "" : w.error().text());
  return Writer{std::move(*b), std::move(*w)};
}

inline void close(const DerivedStore& f, Writer& w) {
  dv::release_guards(*f.meta, std::move(w.begun.hold), std::move(w.begun.leases));
  ASSERT_TRUE(dv::finish_writer(w.store));
}

// The declared part "unet/new#data" from `bytes`, read `step` at a time.
inline morvelin_core::err::Result<morvelin_core::checkpoint::Written> add(const DerivedStore& f, Writer& w,
                                                                          const std::string& id,
                                                                          std::uint64_t session, std::string bytes,
                                                                          std::size_t step = 1 << 20) {
  PartReader r(std::move(bytes), step);
  return dv::add_indexed_part(w.store, *f.meta, id, session, w.begun.additions, "unet", "new", "data", r);
}

// The declared config "extra" from `text`.
inline morvelin_core::err::Result<void> add_extra(const DerivedStore& f, const std::string& id,
                                                  std::uint64_t session, std::string text) {
  PartReader r(std::move(text));
  return dv::add_config(*f.meta, id, session, "extra", r);
}

}  // namespace mvtest
