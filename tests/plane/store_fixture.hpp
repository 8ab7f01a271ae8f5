// A real store on an ext4 scratch directory with objects put into it and a
// read lease over them, for the plane tests that read through a Source.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/read/lease.hpp"
#include "core/store/handle/meta.hpp"
#include "core/store/handle/store.hpp"
#include "plane/io.hpp"
#include "tests/support/objects.hpp"
#include "tests/support/scratch.hpp"

namespace mvtest::plane {

namespace read = morvelin_core::read;
namespace meta = morvelin_core::meta;

// Builds a store in a scratch directory and opens its metadata, then gives tests what they need to
// read from it. A test calls put first and passes the returned refs to lease or source; source
// takes its own lease and hands it to Source::create with the shared metadata. uncache and leases
// act on the store's files directly.
struct StoreFixture {
  StoreFixture() {
    auto s = store::Store::init(scratch / "store");
    if (!s) ADD_FAILURE() << s.error().text();
    store.emplace(std::move(*s));
    auto m = meta::Meta::open(*store);
    if (!m) ADD_FAILURE() << m.error().text();
    meta = std::make_shared<const meta::Meta>(std::move(*m));
  }
  ids::ObjectRef put(std::string_view bytes) {
    store::BytesReader r(bytes);
    auto p = store->put_stream(r, std::nullopt, store::Fault{});
    if (!p) ADD_FAILURE() << p.error().text();
    // A failed put marks the test failed but lets it run on with a default ref.
    return p ? ids::ObjectRef{p->sha256, p->length} : ids::ObjectRef{};
  }
  read::ReadLease lease(std::vector<ids::ObjectRef> objects) {
    auto l = read::acquire(*store, *meta, std::string(64, 'a'), std::move(objects));
    if (!l) {
      ADD_FAILURE() << l.error().text();
      // ADD_FAILURE does not stop the test, and without a lease there is nothing to return.
      std::abort();
    }
    return std::move(*l);
  }
  std::shared_ptr<morvelin_plane::io::Source> source(std::vector<ids::ObjectRef> objects, bool direct_io = true,
                                                     morvelin_plane::io::DirectOpener opener =
                                                         morvelin_plane::io::open_direct,
                                                     morvelin_plane::io::DirectPread pread = ::pread) {
    return morvelin_plane::io::Source::create(*store, meta, lease(std::move(objects)), direct_io, this, opener,
                                              pread);
  }
  // Drops the object's pages from the page cache.
  void uncache(const ids::ObjectRef& object) const {
    const int fd = ::open(store->object_path(object.sha256).c_str(), O_RDONLY | O_CLOEXEC);
    // A failed assertion leaves only this helper, not the calling test. The sync below comes first
    // because POSIX_FADV_DONTNEED skips dirty pages; length 0 means up to the end of the file.
    ASSERT_GE(fd, 0);
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
  std::size_t leases() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(store->root() / "tmp" / "leases")) ++n;
    return n;
  }

  // Members are destroyed in reverse order, so scratch outlives store and this reference to meta.
  Scratch scratch;
  std::optional<store::Store> store;
  std::shared_ptr<const meta::Meta> meta;
};

// Page-aligned memory for direct reads, freed with the value.
struct Aligned {
  // aligned_alloc wants a multiple of the alignment, so n is rounded up: 5000 allocates 8192
  // bytes, while size stays 5000.
  explicit Aligned(std::size_t n) : size(n), ptr(static_cast<std::byte*>(std::aligned_alloc(4096, (n + 4095) / 4096 * 4096))) {}
  ~Aligned() { std::free(ptr); }
  // A copy would free the same block twice.
  Aligned(const Aligned&) = delete;
  Aligned& operator=(const Aligned&) = delete;
  // Copies the bytes out, zeros included; off + n is not checked against size.
  std::string at(std::size_t off, std::size_t n) const { return std::string(reinterpret_cast<const char*>(ptr) + off, n); }
  std::size_t size;
  std::byte* ptr;
};

}  // namespace mvtest::plane
