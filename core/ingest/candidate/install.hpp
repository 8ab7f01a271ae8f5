// Publishing a finished ingest candidate into a repository: after proving
// that its receipt binds exactly the presented documents and that every
// object of its checkpoint is resident, the manifest is recorded under
// compare-and-swap, as a checkpoint named by a release lane of an ordinary
// repository or as the single checkpoint of a local alias (which also
// needs the caller's own observation of the alias). Then the candidate's
// operation is completed and its directory removed.
//
// The caller holds the guard of `resume_operation` for the whole call, so
// the candidate's objects stay held; two installers acting on one
// observation cannot both succeed.
#pragma once

#include <optional>
#include <string>

#include "core/base/values/err.hpp"
#include "core/format/manifest.hpp"
#include "core/format/repository_name.hpp"
#include "core/header/header.hpp"
#include "core/ingest/candidate/documents.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::ingest::transaction {

struct InstallRequest {
  repository::RepositoryName repo;
  std::string session;
  IngestVerificationReceipt receipt;
  IngestSubject subject;
  manifest::Manifest manifest;
  header::Header header;
  stamp::Stamp stamp;
  // An ordinary repository: the release version; a local alias: its
  // source selection, 64 lowercase hex.
  std::string version;
  std::string lane;  // "local" for a local alias
  // A local alias only: "absent" or "sha256:<hex>" of the document the
  // caller looked at.
  std::optional<std::string> observed;
  // The crash-test hook of the last repository change (the release update
  // of an ordinary repository, the replacement of a local alias).
  store::Fault fault;
};

// The installed manifest id ("sha256:<hex>"). Refusals in the order met:
// the binding's, the walk's (first missing object), the session read's,
// KEY_GRAMMAR "local ingest requires lane local", MALFORMED_DIGEST under
// "local source selection", IO_FAILED "read repository before ingest
// install: {os}", MISSING_FIELD "local ingest install requires --observed
// <sha256:...|absent>", REPOSITORY_CONFLICT (the alias's observation, or the
// document changed since it was read), RELEASE_CONFLICT from the release
// update, TRANSACTION_CLOSED "operation is not open". A removal failure of
// the candidate directory is ignored (a later reap removes it).
err::Result<std::string> install(const store::Store& store, const InstallRequest& request);

}  // namespace morvelin_core::ingest::transaction
