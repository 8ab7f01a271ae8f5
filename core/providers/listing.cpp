/*
 * Turns provider API answers into a sorted, duplicate-free list of members. One entry point picks
 * the HuggingFace or the Civitai reader by the kind of source; each fetches JSON through
 * `api_get`, checks the fields and appends to a shared vector. Sorting, counting and duplicate
 * checks come afterwards, once for both providers. The vector is local to that entry point, so
 * whatever a reader appended before refusing is dropped with it.
 */
#include "core/providers/listing.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/format/jcs.hpp"
#include "core/providers/api.hpp"
#include "core/providers/member.hpp"

namespace morvelin_core::providers {

namespace {

using err::Code;
namespace api = transport::api;

// Up to this value a double holds each integer exactly; above it neighbouring integers can
// collapse into one, so a size or id could be silently wrong.
constexpr double kExactIntegers = 9007199254740991.0;  // 2^53 - 1

// A whole non-negative number, as the providers state sizes and ids.
std::optional<std::uint64_t> whole(const jcs::Json* value) {
  // Missing, non-numeric, negative, fractional and oversized values all come back as nullopt: 12
  // passes, 12.5 and -1 do not. The range test also has to precede the cast, which is undefined
  // for a double outside the target's range.
  if (!value) return std::nullopt;
  const std::optional<double> n = value->as_number();
  if (!n || *n < 0 || *n > kExactIntegers || std::trunc(*n) != *n) return std::nullopt;
  return static_cast<std::uint64_t>(*n);
}

// A missing key and a value that is not a string look the same to the caller. The pointer refers
// into the parsed document, so it must not outlive it.
const std::string* string_at(const jcs::Json& object, std::string_view key) {
  const jcs::Json* v = object.find(key);
  return v ? v->as_string() : nullptr;
}

bool nonempty_object(const jcs::Json& value) { return value.as_object() && !value.as_object()->empty(); }

// Spaces are the one byte of the member grammar a URL path cannot carry.
std::string escape_spaces(std::string_view path) {
  // Only the URL gets the escaped form, "a b.json" becoming "a%20b.json"; the member path keeps
  // its space.
  std::string out;
  for (char c : path) {
    if (c == ' ') out += "%20";
    else out.push_back(c);
  }
  return out;
}

// Appends the file rows of one tree page to `out`. Rows that are not objects or not files are
// passed over, but a file row without a path refuses the listing.
err::Result<void> huggingface_page(const HuggingFace& hf, std::string_view base, const jcs::Json& doc,
                                   const std::optional<std::vector<std::string>>& selection,
                                   std::vector<SourceMember>& out) {
  const jcs::Array* rows = doc.as_array();
  if (!rows) return err::refuse(Code::MALFORMED_JSON, "the HuggingFace tree endpoint did not answer an array");
  for (const jcs::Json& row : *rows) {
    if (!nonempty_object(row)) continue;
    const std::string* type = string_at(row, "type");
    if (!type || *type != "file") continue;
    const std::string* path = string_at(row, "path");
    if (!path) return err::refuse(Code::MISSING_FIELD, "a tree row names no path");
    // Runs before the grammar check, so an oddly named carrier that was not selected cannot refuse
    // the listing.
    if (selection && std::find(selection->begin(), selection->end(), *path) == selection->end()) continue;
    if (!member_path(*path)) {
      // Dropping a carrier or an index silently would leave a listing that looks complete without
      // its tensors, so these refuse; other files with such names are just left out.
      if (is_safetensors(*path) || is_index(*path))
        return err::refusef(Code::KEY_GRAMMAR,
                            "tensor carrier {} has a path outside the member grammar, so the selection cannot name it",
                            err::quote(*path));
      continue;
    }
    SourceMember m;
    m.path = *path;
    const jcs::Json* lfs = row.find("lfs");
    const bool lfs_object = lfs && lfs->as_object();
    if (lfs_object) {
      if (const std::string* oid = string_at(*lfs, "oid")) {
        // The empty test is needed because `find_first_not_of` also returns npos for an empty
        // string, which would otherwise be reported as masked.
        if (!oid->empty() && oid->find_first_not_of('*') == std::string::npos)
          return err::refusef(Code::CREDENTIAL_REQUIRED,
                              "{}: the provider masked this member's digest, which is what a gated repository "
                              "returns to a caller it has not authorized \u2014 supply the owner's token with "
                              "--credential-file",
                              *path);
        m.sha256 = digest64(*oid);
      }
      m.size = whole(lfs->find("size"));
    }
    // The size in the `lfs` object wins; the row's own size is used only when that one is absent
    // or not a whole number. If neither is usable the size stays unset.
    if (!m.size) m.size = whole(row.find("size"));
    m.url = fmt::format("{}/{}/{}/resolve/{}/{}", base, hf.org, hf.repo, hf.revision, escape_spaces(*path));
    out.push_back(std::move(m));
  }
  return {};
}

err::Result<void> list_huggingface(const HuggingFace& hf, std::string_view base,
                                   const transport::policy::SourcePolicy& policy,
                                   const transport::hub::CredentialProvider& credential,
                                   const transport::ledger::Deadline& deadline,
                                   const transport::ledger::Ledger& ledger,
                                   const std::optional<std::vector<std::string>>& selection,
                                   std::vector<SourceMember>& out) {
  // Only the first URL is built here; later ones come from the provider's next-page link and are
  // taken as given, with `api_get` applying the same policy to each.
  std::string url = fmt::format("{}/api/models/{}/{}/tree/{}?recursive=true", base, hf.org, hf.repo, hf.revision);
  for (std::size_t pages = 1;; ++pages) {
    api::Page page = MV_TRY(api::api_get(url, policy, credential, kApiDocumentCap, deadline, ledger));
    const jcs::Json doc = MV_TRY(jcs::parse(page.body, kApiDocumentCap));
    MV_TRY(huggingface_page(hf, base, doc, selection, out));
    if (!page.next) return {};
    // Tested after the page has been read and only if another follows, so a tree of exactly 64
    // pages completes and one that links to a 65th is refused.
    if (pages == kTreePages) return err::refusef(Code::COUNT_CAP, "the tree listing paginated past {} pages", kTreePages);
    url = std::move(*page.next);
  }
}

// Reads a single document with no paging. Unlike the tree reader it skips no entry: one file
// without a name or a usable id refuses the whole listing.
err::Result<void> list_civitai(const Civitai& c, std::string_view base, const transport::policy::SourcePolicy& policy,
                               const transport::hub::CredentialProvider& credential,
                               const transport::ledger::Deadline& deadline, const transport::ledger::Ledger& ledger,
                               std::vector<SourceMember>& out) {
  const std::string url = fmt::format("{}/api/v1/model-versions/{}", base, c.model_version_id);
  const api::Page page = MV_TRY(api::api_get(url, policy, credential, kApiDocumentCap, deadline, ledger));
  const jcs::Json doc = MV_TRY(jcs::parse(page.body, kApiDocumentCap));
  const jcs::Json* files_value = doc.as_object() ? doc.find("files") : nullptr;
  const jcs::Array* files = files_value ? files_value->as_array() : nullptr;
  if (!files) return err::refuse(Code::MISSING_FIELD, "the Civitai model-version document lists no files");
  for (const jcs::Json& file : *files) {
    const std::string* name = nonempty_object(file) ? string_at(file, "name") : nullptr;
    if (!name) return err::refuse(Code::MISSING_FIELD, "a Civitai file names no name");
    // The name serves only this check and the carrier test below; the member path is built from
    // the id, so two files sharing a name stay distinct.
    if (!member_path(*name))
      return err::refusef(Code::KEY_GRAMMAR, "member name {} is outside the grammar", err::quote(*name));
    const std::optional<std::uint64_t> id = whole(file.find("id"));
    if (!id || *id == 0)
      return err::refuse(Code::KEY_GRAMMAR, "a Civitai file requires a positive exact integer id");
    SourceMember m;
    if (const jcs::Json* hashes = file.find("hashes"); hashes && hashes->as_object())
      if (const std::string* sha = string_at(*hashes, "SHA256")) m.sha256 = digest64(*sha);
    const std::string* download = string_at(file, "downloadUrl");
    // The fallback names the file by id as well as the version, since a version can hold several
    // files.
    m.url = download ? *download : fmt::format("{}/api/download/models/{}?fileId={}", base, c.model_version_id, *id);
    bool carrier = is_safetensors(*name);
    if (carrier) {
      if (const jcs::Json* meta = file.find("metadata"); meta && meta->as_object()) {
        const std::string* format = string_at(*meta, "format");
        // Only a stated format other than SafeTensor unmakes the carrier:
        // the provider often leaves the field out.
        if (format && !(format->size() == 10 && std::equal(format->begin(), format->end(), "safetensor",
                                                           [](char a, char b) {
                                                             return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
                                                           })))
          carrier = false;
      }
    }
    const jcs::Json* primary = file.find("primary");
    if (primary && primary->as_bool() == true) {
      // At most one of the two flags is set. A primary file that is not a carrier gets neither,
      // and a carrier not marked primary needs a stated digest to count.
      m.primary_carrier = carrier;
    } else {
      m.secondary_carrier = carrier && m.sha256.has_value();
    }
    m.path = fmt::format("civitai/files/{}", *id);
    out.push_back(std::move(m));
  }
  return {};
}

}  // namespace

// The order of the closing steps matters: sorting brings equal paths together, which both `unique`
// and the final neighbour comparison depend on.
err::Result<std::vector<SourceMember>> list_selected_observed(
    const SourceUri& source, const Endpoints& endpoints, const transport::hub::CredentialProvider& credential,
    const transport::ledger::Deadline& deadline, const transport::ledger::Ledger& ledger,
    const std::optional<std::vector<std::string>>& selection) {
  const transport::policy::SourcePolicy policy = endpoints.policy(source);
  const std::string base = endpoints.base(source);
  std::vector<SourceMember> out;
  if (const HuggingFace* hf = source.huggingface()) {
    MV_TRY(list_huggingface(*hf, base, policy, credential, deadline, ledger, selection, out));
  } else {
    // Dereferenced without a check: a source that is not HuggingFace is taken to be Civitai.
    MV_TRY(list_civitai(*source.civitai(), base, policy, credential, deadline, ledger, out));
  }
  if (out.empty()) return err::refuse(Code::MISSING_FIELD, "the source reaches no member");
  // Counted before duplicates are merged, so 4,097 rows are refused even if two of them are
  // identical.
  if (out.size() > kMostMembers)
    return err::refusef(Code::COUNT_CAP, "the source lists more than {} members", kMostMembers);
  std::stable_sort(out.begin(), out.end(), [](const SourceMember& a, const SourceMember& b) { return a.path < b.path; });
  // Compares whole members, so exact repeats collapse into one. Any path still listed twice after
  // this differs in size, URL, digest or a flag, and the loop below refuses it rather than
  // choosing one.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  for (std::size_t i = 1; i < out.size(); ++i)
    if (out[i].path == out[i - 1].path)
      return err::refuse(Code::DUPLICATE_KEY, "the source lists one member twice with different facts");
  return out;
}

err::Result<std::vector<SourceMember>> list(const SourceUri& source, const Endpoints& endpoints,
                                            const transport::hub::CredentialProvider& credential,
                                            const transport::ledger::Deadline& deadline) {
  const auto ledger = transport::ledger::Ledger::with_resolution(transport::ledger::Ledger::kDefaultResolution);
  // nullopt means no filter at all, unlike an empty selection, which would match no HuggingFace
  // row and end in a refusal.
  return list_selected_observed(source, endpoints, credential, deadline, ledger, std::nullopt);
}

}  // namespace morvelin_core::providers
