/*
 * Runs the `source` words, which take a provider's source URI and list its members, resolve them
 * to digests and sizes, plan a conversion from member headers, or pull them into a store. Each
 * command starts with source_setup, whose source, endpoints and credential then go into the
 * provider calls. Resolve and plan can also narrow the resolution to the members that registry
 * profiles bind. A failed step hands back an exit status, either inside a variant or through bail,
 * and the command returns it at once. Nothing is kept between commands, and source_routes ties
 * each word to its function and operand count.
 */
#include "qor/fetch/source.hpp"

#include <fcntl.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/base/os/sys.hpp"
#include "core/base/os/temp_dir.hpp"
#include "core/format/canon.hpp"
#include "core/ingest/fingerprint/evidence.hpp"
#include "core/ingest/preparation/preflight.hpp"
#include "core/providers/heads.hpp"
#include "core/providers/listing.hpp"
#include "core/providers/pull.hpp"
#include "core/providers/resolve.hpp"
#include "core/store/handle/store.hpp"
#include "core/transport/http/policy.hpp"
#include "qor/fetch/fetch.hpp"
#include "qor/ingest/converters.hpp"

namespace qor::fetch {

namespace {

namespace providers = morvelin_core::providers;
namespace canon = morvelin_core::canon;

// Clamps instead of casting directly, because canonical integers are signed here:
// 9223372036854775808 becomes 9223372036854775807, where a plain cast would turn it negative. A
// count at the maximum therefore means "at least this much".
std::int64_t json_int(std::uint64_t n) { return static_cast<std::int64_t>(std::min<std::uint64_t>(n, INT64_MAX)); }

// Builds one entry of the "members" array that `source resolve --json` prints. "provenance"
// separates a digest that was hashed ("computed") from one taken on the provider's word
// ("declared"), and "requires" carries the member's shard list, an empty array when there are
// none.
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

// The exact provider members the named profiles bind, from the registry of
// the flags; the status to exit with on a refusal.
std::variant<std::vector<std::string>, int> profile_members(
    const morvelin_core::ingest::fingerprint::FingerprintRegistry& registry, const std::vector<std::string>& profiles) {
  // Gives the names that Resolution::select later takes, so resolve and plan narrow by the same
  // rule. No network call is made here, which lets plan run it before contacting the provider.
  auto members = morvelin_core::ingest::fingerprint::exact_source_members(registry, profiles);
  if (!members) return bail(members.error());
  return std::move(*members);
}

// The plan's scratch directory is private and unpredictable, so nothing
// another user plants in the shared temporary directory can stand where
// heads are staged; it is removed, whatever the plan's outcome, on return.
class Scratch {
 public:
  // The only way to get a Scratch from outside, since the path constructor is private; an object
  // therefore always begins with a directory that was really created. A failure comes back as the
  // exit status and leaves nothing to remove.
  static std::variant<Scratch, int> make() {
    auto dir = morvelin_core::sys::make_private_temp_dir("qor-source-plan-");
    if (!dir) return bail(dir.error());
    return Scratch(std::move(*dir));
  }
  // Empties the source's path explicitly, because a moved-from path has no guaranteed value.
  // make() moves its temporary into the returned variant, and without the exchange that
  // temporary's destructor would delete the directory the new owner still needs.
  Scratch(Scratch&& o) noexcept : dir_(std::exchange(o.dir_, {})) {}
  // Copying is ruled out because two owners of one path would both remove it, the first while the
  // second might still be using it. Assignment is ruled out as well, so a live directory is never
  // overwritten and left behind.
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  Scratch& operator=(Scratch&&) = delete;
  // An empty path marks a moved-from object, which owns nothing. The result of the removal is
  // dropped because a destructor has no way to return it, and the command's own exit status should
  // stand.
  ~Scratch() {
    if (!dir_.empty()) (void)morvelin_core::sys::remove_tree_at(AT_FDCWD, dir_.c_str());
  }
  // The staging directory: the preflight makes it fresh inside the scratch.
  std::filesystem::path staging() const { return dir_ / "heads"; }

 private:
  explicit Scratch(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

}  // namespace

// Turns the URI and flags into what the provider calls need, or the status to exit with. The order
// matters: the endpoints must be final before the host is derived, and the host must be known
// before the credential can be scoped to it.
std::variant<SourceSetup, int> source_setup(std::string_view uri, const Flags& flags) {
  auto source = providers::SourceUri::parse(uri);
  if (!source) return bail(source.error());
  auto local = allow_local_of(flags);
  if (auto* st = std::get_if<int>(&local)) return *st;
  providers::Endpoints endpoints;
  endpoints.allow_local = std::get<bool>(local);
  // --api replaces the base of the parsed source's own provider only. For a Hugging Face source
  // the huggingface base changes and the civitai one keeps its default, and the reverse holds
  // otherwise.
  if (const std::optional<std::string> api = flag(flags, "api"))
    (source->is_huggingface() ? endpoints.huggingface : endpoints.civitai) = *api;
  // The host comes from the base after --api has been applied, so the credential is scoped to the
  // endpoint actually in use and not to the default one. A base that yields no host ends the
  // command before a credential file is read.
  auto host = morvelin_core::transport::policy::base_host(endpoints.base(*source));
  if (!host) return bail(host.error());
  auto credential = credential_of(flags, {*host});
  if (auto* st = std::get_if<int>(&credential)) return *st;
  return SourceSetup{std::move(*source), std::move(endpoints),
                     std::move(std::get<morvelin_core::transport::hub::ScopedHeaders>(credential))};
}

// Prints what the provider declares and leaves unknown values visible, so a missing digest or size
// is not an error here.
int cmd_source_list(std::string_view uri, const Flags& flags) {
  auto setup = source_setup(uri, flags);
  if (auto* st = std::get_if<int>(&setup)) return *st;
  const SourceSetup& s = std::get<SourceSetup>(setup);
  auto members = providers::list(s.source, s.endpoints, s.credential, deadline_of(flags));
  if (!members) return bail(members.error());
  for (const providers::SourceMember& m : *members) {
    // The width of 71 is "sha256:" (7) plus 64 hex digits, so the 29-character placeholder gets 42
    // spaces in front and the later columns stay aligned. The size column does the same: 14 digits
    // plus " B" match the 16 of the "?" form.
    const std::string digest = m.sha256 ? "sha256:" + *m.sha256 : fmt::format("{:>71}", "(provider declares no digest)");
    const std::string size = m.size ? fmt::format("{:>14} B", *m.size) : fmt::format("{:>16}", "?");
    fmt::print("{}  {}  {}\n", digest, size, m.path);
  }
  fmt::print("members      {}\n", members->size());
  return 0;
}

// Resolves the whole source first and narrows afterwards, which is why the output can report both
// the selected and the resolved member counts. Without --source-profile the selection is the
// entire resolution.
int cmd_source_resolve(std::string_view uri, const Flags& flags) {
  auto setup = source_setup(uri, flags);
  if (auto* st = std::get_if<int>(&setup)) return *st;
  const SourceSetup& s = std::get<SourceSetup>(setup);
  auto resolution = providers::resolve(s.source, s.endpoints, s.credential, deadline_of(flags));
  if (!resolution) return bail(resolution.error());
  const std::vector<std::string> profiles = flag_all(flags, "source-profile");
  // Declared outside the block because the selection reference below may bind to it and is used
  // until the function returns. The registry is loaded only when a profile is named, so a plain
  // resolve does not depend on one.
  providers::Resolution narrowed;
  if (!profiles.empty()) {
    auto registry = qor::ingest::load_registry(flags);
    if (auto* st = std::get_if<int>(&registry)) return *st;
    auto names = profile_members(std::get<morvelin_core::ingest::fingerprint::FingerprintRegistry>(registry), profiles);
    if (auto* st = std::get_if<int>(&names)) return *st;
    auto chosen = resolution->select(std::get<std::vector<std::string>>(names));
    if (!chosen) return bail(chosen.error());
    narrowed = std::move(*chosen);
  }
  const providers::Resolution& selection = profiles.empty() ? *resolution : narrowed;
  // Both totals can fail, so they are settled before the first line is printed; a refusal then
  // never follows half a report. Member bytes count by member and object bytes by distinct object,
  // so members that share content can make the two differ.
  auto member_bytes = selection.member_bytes();
  if (!member_bytes) return bail(member_bytes.error());
  auto object_bytes = selection.object_bytes();
  if (!object_bytes) return bail(object_bytes.error());
  const std::size_t objects = selection.objects().size();
  // "resolved_members" counts the full resolution while "members" holds just the selection, so a
  // reader can see how much was narrowed away. With no profiles "source_profiles" is an empty
  // array, not a missing key.
  if (flag_on(flags, "json")) {
    canon::Value::Arr members;
    for (const auto& m : selection.members) members.push_back(member_value(m));
    canon::Value::Arr profile_values;
    for (const std::string& p : profiles) profile_values.push_back(canon::Value::str(p));
    const canon::Value doc =
        canon::Value::obj({{"canonical", canon::Value::str(selection.source)},
                           {"member_bytes", canon::Value::integer(json_int(*member_bytes))},
                           {"members", canon::Value::arr(std::move(members))},
                           {"object_bytes", canon::Value::integer(json_int(*object_bytes))},
                           {"objects", canon::Value::integer(json_int(objects))},
                           {"resolved_members", canon::Value::integer(json_int(resolution->members.size()))},
                           {"selection_sha256", canon::Value::str(selection.selection_digest)},
                           {"source_profiles", canon::Value::arr(std::move(profile_values))}});
    fmt::print("{}\n", canon::write(doc));
    return 0;
  }
  // A member that is not selectable has its path indented by two spaces, which sets it apart from
  // the carriers in the text form; the JSON form says the same through "carrier".
  for (const auto& m : selection.members)
    fmt::print("sha256:{}  {:>14} B  {:9}  {}{}\n", m.sha256, m.length, m.hashed ? "computed" : "declared",
               m.selectable ? "" : "  ", m.path);
  fmt::print("canonical    {}\n", selection.source);
  if (profiles.empty()) {
    fmt::print("profiles     (none) \u2014 THE WHOLE REPOSITORY. A model is a narrowing of this; \n");
    fmt::print("             pass --source-profile <name> to select one.\n");
    fmt::print("members      {}\n", selection.members.size());
  } else {
    fmt::print("profiles     {}\n", fmt::join(profiles, ", "));
    fmt::print("members      {} of {} resolved carriers\n", selection.members.size(), resolution->members.size());
  }
  fmt::print("objects      {} distinct \u2014 what a store admits\n", objects);
  fmt::print("member bytes {}\n", *member_bytes);
  fmt::print("object bytes {} \u2014 the container-disk floor\n", *object_bytes);
  fmt::print("selection    sha256:{}\n", selection.selection_digest);
  return 0;
}

// Decides whether a selection can convert by reading member headers and handing them to the
// preflight. Status 0 means a plan was made, and 2 is returned when some headers could not be
// read, which is no verdict either way.
int cmd_source_plan(std::string_view uri, const Flags& flags) {
  namespace preflight = morvelin_core::ingest::preflight;
  auto setup = source_setup(uri, flags);
  if (auto* st = std::get_if<int>(&setup)) return *st;
  const SourceSetup& s = std::get<SourceSetup>(setup);
  const std::vector<std::string> profiles = flag_all(flags, "source-profile");
  if (profiles.empty())
    return bail(morvelin_core::err::refuse(morvelin_core::err::Code::MISSING_FIELD,
                                           "source plan requires --source-profile <name>: a repository is not a "
                                           "model, and only a reviewed profile says which model this is")
                    .error());
  // Takes the registry as text, not through load_registry, because the preflight needs the label
  // and raw bytes as well as the parsed form used for member names. Parsing and the profile lookup
  // come before the resolve call, so a bad registry or profile name costs no provider request.
  auto text = qor::ingest::registry_bytes(flags);
  if (auto* st = std::get_if<int>(&text)) return *st;
  const qor::ingest::RegistryText& registry = std::get<qor::ingest::RegistryText>(text);
  auto parsed = morvelin_core::ingest::fingerprint::FingerprintRegistry::parse(registry.bytes);
  if (!parsed) return bail(parsed.error());
  auto names = profile_members(*parsed, profiles);
  if (auto* st = std::get_if<int>(&names)) return *st;
  // Each network phase has a deadline of its own.
  auto resolution = providers::resolve(s.source, s.endpoints, s.credential, deadline_of(flags));
  if (!resolution) return bail(resolution.error());
  auto selection = resolution->select(std::get<std::vector<std::string>>(names));
  if (!selection) return bail(selection.error());
  auto heads = providers::read_heads(*selection, s.source, s.endpoints, s.credential, deadline_of(flags));
  if (!heads) return bail(heads.error());
  const bool json = flag_on(flags, "json");
  // One unread header is enough to stop, since a plan over the remaining heads would speak for an
  // incomplete selection. The JSON verdict goes to standard output and the text form to standard
  // error, and both end with status 2.
  if (!heads->unread.empty()) {
    if (json) {
      canon::Value::Arr unread;
      for (const providers::UnreadMember& u : heads->unread)
        unread.push_back(canon::Value::obj({{"member", canon::Value::str(u.path)}, {"why", canon::Value::str(u.reason)}}));
      fmt::print("{}\n", canon::write(canon::Value::obj(
                            {{"unread", canon::Value::arr(std::move(unread))}, {"verdict", canon::Value::str("undecided")}})));
    } else {
      for (const providers::UnreadMember& u : heads->unread) fmt::print(stderr, "unread  {}  {}\n", u.path, u.reason);
      fmt::print(stderr,
                 "UNDECIDED \u2014 {} of {} member header(s) could not be read cheaply. This is not a refusal: "
                 "proceed to the ordinary path.\n",
                 heads->unread.size(), selection->members.size());
    }
    return 2;
  }
  // Made only once every header is in hand, so the earlier exits leave no directory to clean up.
  // The variant keeps its owner alive to the end of the function, which covers the preflight and
  // all the printing after it.
  auto scratch = Scratch::make();
  if (auto* st = std::get_if<int>(&scratch)) return *st;
  auto planned = preflight::plan(registry.label, registry.bytes, heads->heads, profiles,
                                 std::get<Scratch>(scratch).staging());
  if (!planned) return bail(planned.error());
  if (json) {
    // Extends the preflight's own document with facts it does not receive: the request count, the
    // resolved member count and the selection digest. This relies on value() returning an object,
    // because its member list is moved out and rebuilt with the three additions.
    canon::Value doc = planned->value();
    canon::Value::Obj members = std::move(*doc.if_obj());
    members.push_back({"requests", canon::Value::integer(json_int(heads->requests))});
    members.push_back({"resolved_members", canon::Value::integer(json_int(resolution->members.size()))});
    members.push_back({"selection_sha256", canon::Value::str(selection->selection_digest)});
    fmt::print("{}\n", canon::write(canon::Value::from_members(std::move(members))));
    return 0;
  }
  for (const preflight::ProfilePlan& p : planned->plans) {
    fmt::print("profile      {}\n", p.profile);
    fmt::print("converter    {}\n", p.converter);
    fmt::print("target       {}\n", p.target);
    fmt::print("session      {} \u2014 the conversion journal's key\n", p.session);
    fmt::print("constructs   {} tensor(s)\n", p.constructs);
    for (const preflight::PlannedComponent& c : p.components)
      fmt::print("  {:<14} {}{}\n", c.component, c.member.value_or("(unnamed carrier)"),
                 c.projected ? "  [projected]" : "");
  }
  fmt::print("canonical    {}\n", selection->source);
  fmt::print("members      {} of {} resolved carriers\n", planned->members, resolution->members.size());
  fmt::print("registry     {}\n", planned->registry_sha256);
  fmt::print("selection    sha256:{}\n", selection->selection_digest);
  fmt::print("header bytes {} read in {} ranged GET(s)\n", planned->header_bytes, heads->requests);
  fmt::print("member bytes {} NOT moved \u2014 this plan was decided without them\n", planned->member_bytes);
  fmt::print("PLAN OK \u2014 this selection can convert.\n");
  return 0;
}

// Pulls from the source as given; --source-profile is not consulted here. The store is opened
// after the setup succeeds, so a bad URI, flag or credential is refused without touching it.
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
  // The two totals measure different things: held counts members already in the store, while
  // transferred adds the bytes fetched, not the member lengths. A held 500-byte member with
  // nothing fetched raises held by 1 and transferred by 0.
  for (const providers::Pulled& p : *pulled) {
    fmt::print("{}  sha256:{}  {} B {}\n", p.held ? "held    " : "admitted", p.sha256, p.length, p.path);
    held += p.held ? 1 : 0;
    transferred += p.fetched;
  }
  fmt::print("members      {}\n", pulled->size());
  fmt::print("held         {} member(s) \u2014 NOT fetched\n", held);
  fmt::print("transferred  {} B\n", transferred);
  return 0;
}

// The number in each route must cover the operands its lambda indexes: pull reads w[0] and w[1]
// and so asks for 2, the others read only w[0]. Change both together when a word gains an operand,
// along with its usage text.
Routes source_routes() {
  return {
      {{"source", "list"}, 1, [](Operands w, const Flags& f) { return cmd_source_list(w[0], f); },
       "source list <source-uri>"},
      {{"source", "resolve"}, 1, [](Operands w, const Flags& f) { return cmd_source_resolve(w[0], f); },
       "source resolve <source-uri>"},
      {{"source", "plan"}, 1, [](Operands w, const Flags& f) { return cmd_source_plan(w[0], f); },
       "source plan <source-uri>"},
      {{"source", "pull"}, 2, [](Operands w, const Flags& f) { return cmd_source_pull(w[0], w[1], f); },
       "source pull <root> <source-uri>"},
  };
}

}  // namespace qor::fetch
