/*
 * Lists, resolves and pulls the members that a source URI names, and gives the routes that reach
 * these commands. Each command first calls source_setup, which turns the URI and flags into a
 * parsed source, its endpoints and a credential scoped to the endpoint's host, or into an exit
 * status that the command returns at once. The provider call then takes those three with the
 * deadline from the flags, and its refusal ends the command through bail. Reports are printed only
 * after the provider call has succeeded, and only the pull opens a store.
 */
#include "qor/source.hpp"

#include <string>
#include <vector>

#include "core/format/canon.hpp"
#include "core/providers/listing.hpp"
#include "core/providers/pull.hpp"
#include "core/providers/resolve.hpp"
#include "core/store/store.hpp"
#include "core/transport/policy.hpp"
#include "qor/fetch.hpp"

namespace qor::fetch {

namespace {

namespace providers = morvelin_core::providers;
namespace canon = morvelin_core::canon;

// canon integers are built from a signed value, so a count past INT64_MAX is held at INT64_MAX
// instead of turning negative: 2^63 gives 9223372036854775807.
std::int64_t json_int(std::uint64_t n) { return static_cast<std::int64_t>(std::min<std::uint64_t>(n, INT64_MAX)); }

// One element of the "members" array that the JSON form of resolve prints. m.sha256 has to be the
// bare digest, because the "sha256:" prefix is added here.
canon::Value member_value(const providers::ResolvedMember& m) {
  canon::Value::Arr requires_;
  for (const std::string& s : m.shards) requires_.push_back(canon::Value::str(s));
  return canon::Value::obj({{"carrier", canon::Value::boolean(m.selectable)},
                            {"length", canon::Value::integer(json_int(m.length))},
                            {"member", canon::Value::str(m.path)},
                            {"object", canon::Value::str("sha256:" + m.sha256)},
                            {"provenance", canon::Value::str(m.hashed ? "computed" : "declared")},
                            {"requires", canon::Value::arr(std::move(requires_))},
                            {"url", canon::Value::str(m.url)}});
}

}  // namespace

// The int alternative is an exit status for the caller to return as it stands. The order matters:
// the endpoint is settled first, then its host is taken, then the credential is scoped to that
// host. Looking up the credential before the override would bind it to the default host instead of
// the one that is asked.
std::variant<SourceSetup, int> source_setup(std::string_view uri, const Flags& flags) {
  auto source = providers::SourceUri::parse(uri);
  if (!source) return bail(source.error());
  auto local = allow_local_of(flags);
  if (auto* st = std::get_if<int>(&local)) return *st;
  providers::Endpoints endpoints;
  endpoints.allow_local = std::get<bool>(local);
  // The override replaces only the endpoint of the provider that the URI names; the other one
  // keeps its default.
  if (const std::optional<std::string> api = flag(flags, "api"))
    (source->is_huggingface() ? endpoints.huggingface : endpoints.civitai) = *api;
  auto host = morvelin_core::transport::policy::base_host(endpoints.base(*source));
  if (!host) return bail(host.error());
  auto credential = credential_of(flags, {*host});
  if (auto* st = std::get_if<int>(&credential)) return *st;
  // The source is moved only here, after endpoints.base has read it for the last time.
  return SourceSetup{std::move(*source), std::move(endpoints),
                     std::move(std::get<morvelin_core::transport::hub::ScopedHeaders>(credential))};
}

int cmd_source_list(std::string_view uri, const Flags& flags) {
  auto setup = source_setup(uri, flags);
  if (auto* st = std::get_if<int>(&setup)) return *st;
  const SourceSetup& s = std::get<SourceSetup>(setup);
  auto members = providers::list(s.source, s.endpoints, s.credential, deadline_of(flags));
  if (!members) return bail(members.error());
  for (const providers::SourceMember& m : *members) {
    // "sha256:" and 64 hex digits take 71 columns, so the placeholder is padded to 71 to keep the
    // sizes aligned.
    const std::string digest = m.sha256 ? "sha256:" + *m.sha256 : fmt::format("{:>71}", "(provider declares no digest)");
    // A known size takes 14 columns and " B", 16 in all, which is the width given to the question
    // mark.
    const std::string size = m.size ? fmt::format("{:>14} B", *m.size) : fmt::format("{:>16}", "?");
    fmt::print("{}  {}  {}\n", digest, size, m.path);
  }
  fmt::print("members      {}\n", members->size());
  return 0;
}

// Both byte sums can be refused, so they are checked before the first print: a refusal leaves no
// partial report in either form.
int cmd_source_resolve(std::string_view uri, const Flags& flags) {
  auto setup = source_setup(uri, flags);
  if (auto* st = std::get_if<int>(&setup)) return *st;
  const SourceSetup& s = std::get<SourceSetup>(setup);
  auto resolution = providers::resolve(s.source, s.endpoints, s.credential, deadline_of(flags));
  if (!resolution) return bail(resolution.error());
  const providers::Resolution& selection = *resolution;
  auto member_bytes = selection.member_bytes();
  if (!member_bytes) return bail(member_bytes.error());
  auto object_bytes = selection.object_bytes();
  if (!object_bytes) return bail(object_bytes.error());
  const std::size_t objects = selection.objects().size();
  if (flag_on(flags, "json")) {
    canon::Value::Arr members;
    for (const auto& m : selection.members) members.push_back(member_value(m));
    // selection refers to the same resolution, so resolved_members equals the length of the
    // members array.
    const canon::Value doc =
        canon::Value::obj({{"canonical", canon::Value::str(selection.source)},
                           {"member_bytes", canon::Value::integer(json_int(*member_bytes))},
                           {"members", canon::Value::arr(std::move(members))},
                           {"object_bytes", canon::Value::integer(json_int(*object_bytes))},
                           {"objects", canon::Value::integer(json_int(objects))},
                           {"resolved_members", canon::Value::integer(json_int(resolution->members.size()))},
                           {"selection_sha256", canon::Value::str(selection.selection_digest)},
                           {"source_profiles", canon::Value::arr({})}});
    fmt::print("{}\n", canon::write(doc));
    return 0;
  }
  // Two extra spaces before the path mark a member that is not selectable, which the JSON form
  // shows as a false "carrier".
  for (const auto& m : selection.members)
    fmt::print("sha256:{}  {:>14} B  {:9}  {}{}\n", m.sha256, m.length, m.hashed ? "computed" : "declared",
               m.selectable ? "" : "  ", m.path);
  fmt::print("canonical    {}\n", selection.source);
  fmt::print("profiles     (none) \u2014 THE WHOLE REPOSITORY. A model is a narrowing of this; \n");
  fmt::print("             pass --source-profile <name> to select one.\n");
  fmt::print("members      {}\n", selection.members.size());
  fmt::print("objects      {} distinct \u2014 what a store admits\n", objects);
  fmt::print("member bytes {}\n", *member_bytes);
  fmt::print("object bytes {} \u2014 the container-disk floor\n", *object_bytes);
  fmt::print("selection    sha256:{}\n", selection.selection_digest);
  return 0;
}

// The store is opened after the setup, so a bad URI or flag is refused before the root is touched.
// The member lines wait for the whole pull, so a refusal part way prints none of them.
int cmd_source_pull(std::string_view root, std::string_view uri, const Flags& flags) {
  auto setup = source_setup(uri, flags);
  if (auto* st = std::get_if<int>(&setup)) return *st;
  const SourceSetup& s = std::get<SourceSetup>(setup);
  auto store = morvelin_core::store::Store::open(std::string(root));
  if (!store) return bail(store.error());
  // The word prints only its final report.
  const providers::PullProgress quiet = [](std::string_view, std::uint64_t) {};
  auto pulled = providers::pull(*store, s.source, s.endpoints, s.credential, deadline_of(flags), quiet);
  if (!pulled) return bail(pulled.error());
  std::uint64_t held = 0;
  std::uint64_t transferred = 0;
  for (const providers::Pulled& p : *pulled) {
    fmt::print("{}  sha256:{}  {} B {}\n", p.held ? "held    " : "admitted", p.sha256, p.length, p.path);
    held += p.held ? 1 : 0;
    // This adds the bytes fetched, while each row prints the member's length, so the total need
    // not equal the sum of the rows.
    transferred += p.fetched;
  }
  fmt::print("members      {}\n", pulled->size());
  fmt::print("held         {} member(s) \u2014 NOT fetched\n", held);
  fmt::print("transferred  {} B\n", transferred);
  return 0;
}

// The number in a route is how many operands its lambda indexes: pull reads w[0] and w[1], hence
// 2.
Routes source_routes() {
  return {
      {{"source", "list"}, 1, [](Operands w, const Flags& f) { return cmd_source_list(w[0], f); },
       "source list <source-uri>"},
      {{"source", "resolve"}, 1, [](Operands w, const Flags& f) { return cmd_source_resolve(w[0], f); },
       "source resolve <source-uri>"},
      {{"source", "pull"}, 2, [](Operands w, const Flags& f) { return cmd_source_pull(w[0], w[1], f); },
       "source pull <root> <source-uri>"},
  };
}

}  // namespace qor::fetch
