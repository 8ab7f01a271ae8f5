// Census projections: repositories flattened into catalog rows, and the
// header requests of a census.
#include "core/repository/census/census.hpp"

#include "core/base/values/sha256.hpp"
#include "core/format/canon.hpp"

namespace morvelin_core::storage {

using canon::Value;
using repository::Repository;

// Adds the fact rows of one checkpoint. Its manifest comes from the census and is validated
// against the `blobs` inventory; rows are appended only after that succeeds, so a refused
// checkpoint adds none.
err::Result<void> Census::project_checkpoint(const Repository& repo, const repository::Checkpoint& checkpoint,
                                             Projection& projection) const {
  const StoredManifest* stored = MV_TRY(manifest(checkpoint.manifest));
  std::optional<std::string> header_bytes;
  // The header is the one blob whose bytes are loaded here. The string lives in this scope because
  // validation gets a view of it, and a manifest without a header passes `nullopt`, which differs
  // from an empty header.
  if (const auto h = stored->manifest.header()) header_bytes = MV_TRY(blob(*h));
  // A repository checkpoint holds nothing for an ordinary file a
  // runtime-scope pull never fetched.
  CheckpointFacts facts = MV_TRY(validate_checkpoint_inputs(
      checkpoint.manifest, stored->bytes,
      header_bytes ? std::optional<std::string_view>(*header_bytes) : std::nullopt, blobs, Files::PassAbsent));
  append_checkpoint_facts(repo, checkpoint.manifest, std::move(facts), projection);
  return {};
}

// Makes one row per lane and repeats the release's version, revision and yanked mark on each, so
// three lanes give three rows and a release without lanes gives none. It reads nothing from the
// census, hence static.
void Census::project_release(const Repository& repo, const repository::Release& release, Projection& projection) {
  for (const auto& l : release.lanes)
    projection.releases.push_back(ReleaseRow{repo.repo.org(), repo.repo.name(), l.lane, l.manifest.sha256,
                                             l.manifest.length, release.version, release.revision, release.yanked});
}

namespace {

err::Result<void> project_one(const Census& census, const Repository& repo, std::string_view bytes, Projection& out) {
  const std::string& org = repo.repo.org();
  const std::string& name = repo.repo.name();
  // The digest is taken over the document bytes carried beside the repository, not over a fresh
  // encoding of the parsed value.
  out.repos.push_back(RepoRow{org, name, sha256::hex_digest(bytes)});
  for (const auto& c : repo.checkpoints)
    out.checkpoints.push_back(CheckpointRow{org, name, c.manifest.sha256, c.manifest.length, c.published});
  // Validation needs the blob inventory. Without one, the repository, checkpoint and release rows
  // are still made, and the rows of `project_checkpoint` are left out.
  if (census.inventoried)
    for (const auto& c : repo.checkpoints) MV_TRY(census.project_checkpoint(repo, c, out));
  for (const auto& r : repo.releases) Census::project_release(repo, r, out);
  return {};
}

}  // namespace

// Flattens every repository but the excluded ones; a name that matches none changes nothing.
// `reclaim_plan` passes the repositories to be dropped and keeps the objects found in the rows
// that remain. The first checkpoint refused ends the call, so no partial projection is returned.
err::Result<Projection> Census::projection_retaining(std::span<const repository::RepositoryName> excluded) const {
  Projection out;
  for (const auto& [repo, bytes] : repositories) {
    bool dropped = false;
    for (const auto& n : excluded) dropped |= n == repo.repo;
    if (!dropped) MV_TRY(project_one(*this, repo, bytes, out));
  }
  return out;
}

// Projects the first repository with this name and stops there. An unknown name gives an empty
// projection, not a refusal.
err::Result<Projection> Census::projection_for(std::string_view org, std::string_view name) const {
  Projection out;
  for (const auto& [repo, bytes] : repositories)
    if (repo.repo.org() == org && repo.repo.name() == name) {
      MV_TRY(project_one(*this, repo, bytes, out));
      break;
    }
  return out;
}

// Lists the header blobs that the checkpoints need, in the map's order. The manifests must already
// be in the census, but the header blobs need not be, as only their digest and length are used.
err::Result<std::vector<InventoryEntry>> Census::header_requests() const {
  RefMap headers;
  for (const auto& [repo, bytes] : repositories)
    for (const auto& c : repo.checkpoints) {
      const StoredManifest* stored = MV_TRY(manifest(c.manifest));
      // The map is keyed by digest, so two checkpoints that share a header lead to one request.
      if (const auto h = stored->manifest.header()) MV_TRY(insert_ref(headers, label::kHeader, *h));
    }
  std::vector<InventoryEntry> out;
  out.reserve(headers.size());
  for (const auto& [digest, labelled] : headers)
    out.push_back(InventoryEntry{MV_TRY(blob_key(digest)), digest, labelled.second.length});
  return out;
}

// Turns each row into one JSON object, without a line feed. The tables follow one another in a
// fixed order and rows keep their order within a table, so equal projections give equal lines.
std::vector<std::string> Projection::json_lines() const {
  std::vector<std::string> out;
  // Puts the same three fields on every line: `kind` tells which table a line came from, and `org`
  // with `name` which repository.
  const auto who = [](std::vector<canon::Pair>& p, std::string_view kind, const std::string& org,
                      const std::string& name) {
    p.push_back({"kind", Value::str(kind)});
    p.push_back({"org", Value::str(org)});
    p.push_back({"name", Value::str(name)});
  };
  for (const auto& r : repos) {
    // Built anew for each row, because the pairs are moved into the value that is written.
    std::vector<canon::Pair> p;
    who(p, "repo", r.org, r.name);
    p.push_back({"document_sha256", Value::str(r.document_sha256)});
    out.push_back(canon::write(Value::obj(std::move(p))));
  }
  for (const auto& r : checkpoints) {
    std::vector<canon::Pair> p;
    who(p, "checkpoint", r.org, r.name);
    p.push_back({"manifest_length", canon::uint_value(r.manifest_length)});
    p.push_back({"manifest_sha256", Value::str(r.manifest_sha256)});
    p.push_back({"published", Value::boolean(r.published)});
    out.push_back(canon::write(Value::obj(std::move(p))));
  }
  for (const auto& r : releases) {
    std::vector<canon::Pair> p;
    who(p, "release", r.org, r.name);
    p.push_back({"lane", Value::str(r.lane)});
    p.push_back({"manifest_length", canon::uint_value(r.manifest_length)});
    p.push_back({"manifest_sha256", Value::str(r.manifest_sha256)});
    p.push_back({"release_revision", canon::uint_value(r.release_revision)});
    p.push_back({"release_yanked", Value::boolean(r.release_yanked)});
    p.push_back({"version", Value::str(r.version)});
    out.push_back(canon::write(Value::obj(std::move(p))));
  }
  for (const auto& r : facts) {
    std::vector<canon::Pair> p;
    who(p, "checkpoint_facts", r.org, r.name);
    // The two header fields appear together or not at all; a checkpoint without a header has a
    // line that lacks them, not one with nulls.
    if (r.header) {
      p.push_back({"header_length", canon::uint_value(r.header->length)});
      p.push_back({"header_sha256", Value::str(r.header->sha256)});
    }
    p.push_back({"manifest_length", canon::uint_value(r.manifest_length)});
    p.push_back({"manifest_sha256", Value::str(r.manifest_sha256)});
    p.push_back({"object_bytes", canon::uint_value(r.object_bytes)});
    p.push_back({"object_count", canon::uint_value(r.object_count)});
    out.push_back(canon::write(Value::obj(std::move(p))));
  }
  // The manifest digest stands beside the object's own, so an object listed under two checkpoints
  // gives two lines that can be told apart.
  for (const auto& r : objects) {
    std::vector<canon::Pair> p;
    who(p, "checkpoint_object", r.org, r.name);
    p.push_back({"length", canon::uint_value(r.length)});
    p.push_back({"manifest_sha256", Value::str(r.manifest_sha256)});
    p.push_back({"object_kind", Value::str(r.object_kind)});
    p.push_back({"sha256", Value::str(r.sha256)});
    out.push_back(canon::write(Value::obj(std::move(p))));
  }
  for (const auto& r : encodings) {
    std::vector<canon::Pair> p;
    who(p, "checkpoint_encoding", r.org, r.name);
    // An encoding without an alias has no such field, which keeps it distinct from one whose alias
    // is an empty string.
    if (r.alias) p.push_back({"alias", Value::str(*r.alias)});
    p.push_back({"encoding_id", Value::str(r.encoding_id)});
    p.push_back({"manifest_sha256", Value::str(r.manifest_sha256)});
    out.push_back(canon::write(Value::obj(std::move(p))));
  }
  // Here too the manifest digest ties the line to its checkpoint, since a repository may have
  // several with a component of the same name.
  for (const auto& r : components) {
    std::vector<canon::Pair> p;
    who(p, "checkpoint_component", r.org, r.name);
    p.push_back({"component", Value::str(r.component)});
    p.push_back({"manifest_sha256", Value::str(r.manifest_sha256)});
    out.push_back(canon::write(Value::obj(std::move(p))));
  }
  return out;
}

}  // namespace morvelin_core::storage
