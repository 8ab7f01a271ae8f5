// The fingerprint registry document: reader, writer and merging.
#include <algorithm>
#include <set>
#include <tuple>

#include "core/format/ids.hpp"
#include "core/ingest/fingerprint/fingerprint.hpp"

namespace morvelin_core::ingest::fingerprint {

using canon::Fields;
using canon::Value;
using err::Code;
using err::Result;

namespace {

constexpr std::size_t kNameCap = 128;
// For a prefix, the cap applies after "member" is appended, which leaves the prefix itself at most
// 1018 bytes.
constexpr std::size_t kMemberCap = 1024;

// Returns references into `b`, so the result must not outlive the entry. Dialect, converter,
// logical_keys and provenance are left out: entries that differ only in those count as the same
// identity.
auto identity(const Banked& b) { return std::tie(b.keyset_digest, b.component, b.tensor_schema_digest); }

// Parsing relies on this order to find repeated identities by comparing neighbours, and merging
// calls it again to restore the order after an append.
void sort_entries(std::vector<Banked>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Banked& a, const Banked& b) { return identity(a) < identity(b); });
}

void sort_profiles(std::vector<SourceProfile>& profiles) {
  std::stable_sort(profiles.begin(), profiles.end(),
                   [](const SourceProfile& a, const SourceProfile& b) { return a.name < b.name; });
}

// Copies the text into an owned string, so the parsed registry does not depend on the document's
// lifetime.
Result<std::string> str(Fields& f, std::string_view key) { return std::string(MV_TRY(f.req_str(key))); }

// Reads every field before judging `kind`, so a missing or mistyped field is reported ahead of an
// unknown kind.
Result<Provenance> read_provenance(const Value& v) {
  Fields f = MV_TRY(Fields::open("Provenance", v));
  Provenance p;
  p.kind = MV_TRY(str(f, "kind"));
  p.note = MV_TRY(str(f, "note"));
  p.source = MV_TRY(str(f, "source"));
  if (const Value* sha = f.opt("source_sha256")) {
    std::string_view text = MV_TRY(canon::as_str("Provenance", "source_sha256", *sha));
    p.source_sha256 = MV_TRY(ids::hex64("Provenance.source_sha256", text));
  }
  MV_TRY(f.done());
  if (p.kind != "real" && p.kind != "synthetic")
    return err::refusef(Code::UNKNOWN_FIELD, "provenance.kind {} is outside {{real, synthetic}}", err::quote(p.kind));
  // A synthetic entry may leave the hash out, but one that gives it must still pass the hex check
  // above.
  if (p.kind == "real" && !p.source_sha256)
    return err::refuse(Code::MISSING_FIELD,
                       "provenance.kind \"real\" requires source_sha256: a registry entry claiming to describe a real "
                       "artifact without naming its bytes is unfalsifiable");
  return p;
}

// Digests are checked as they are read, and the three names only after all fields have been read.
// A document with several faults therefore reports a bad digest before a bad component name.
Result<Banked> read_entry(const Value& v) {
  Fields f = MV_TRY(Fields::open("Banked", v));
  Banked b;
  b.component = MV_TRY(str(f, "component"));
  b.converter = MV_TRY(str(f, "converter"));
  b.dialect = MV_TRY(str(f, "dialect"));
  b.keyset_digest = MV_TRY(ids::prefixed("keyset_digest", MV_TRY(f.req_str("keyset_digest"))));
  b.logical_keys = MV_TRY(f.req_uint("logical_keys"));
  b.provenance = MV_TRY(read_provenance(*MV_TRY(f.req("provenance"))));
  b.tensor_schema_digest = MV_TRY(ids::prefixed("tensor_schema_digest", MV_TRY(f.req_str("tensor_schema_digest"))));
  MV_TRY(f.done());
  MV_TRY(ids::ascii_name("component", b.component, kNameCap));
  MV_TRY(ids::ascii_name("converter", b.converter, kNameCap));
  MV_TRY(ids::ascii_name("dialect", b.dialect, kNameCap));
  return b;
}

// An empty construction_order is let through here. read_component refuses it, because only there
// are the profile and component known for the message.
Result<SourceProfileVariant> read_variant(const Value& v) {
  Fields f = MV_TRY(Fields::open("SourceProfileVariant", v));
  SourceProfileVariant out;
  out.keyset_digest = MV_TRY(ids::prefixed("source profile keyset_digest", MV_TRY(f.req_str("keyset_digest"))));
  auto order = MV_TRY(canon::as_arr("SourceProfileVariant", "construction_order", *MV_TRY(f.req("construction_order"))));
  out.construction_order.reserve(order.size());
  for (const Value& key : order) {
    const std::string* s = key.if_str();
    if (!s)
      return err::refusef(Code::WRONG_TYPE, "{}.{}: expected string, got {}", "SourceProfileVariant",
                          "construction_order", key.kind_name());
    out.construction_order.push_back(*s);
  }
  MV_TRY(f.done());
  return out;
}

// Reads one component of the profile named `profile`, which is used only in messages. A component
// that binds neither a member nor a prefix is accepted here; exact_source_members refuses it
// later, when an exact list is asked for.
Result<SourceProfileComponent> read_component(std::string_view profile, const Value& v) {
  Fields f = MV_TRY(Fields::open("SourceProfileComponent", v));
  SourceProfileComponent c;
  c.component = MV_TRY(str(f, "component"));
  // Checked before the variants are read, so the messages below quote a name that has already
  // passed.
  MV_TRY(ids::ascii_name("source profile component", c.component, kNameCap));
  c.target_encoding = MV_TRY(str(f, "target_encoding"));
  MV_TRY(ids::ascii_name("source profile target_encoding", c.target_encoding, kNameCap));
  auto variants = MV_TRY(canon::as_arr("SourceProfileComponent", "variants", *MV_TRY(f.req("variants"))));
  const std::string qp = err::quote(profile);
  const std::string qc = err::quote(c.component);
  for (const Value& item : variants) {
    SourceProfileVariant var = MV_TRY(read_variant(item));
    if (var.construction_order.empty())
      return err::refusef(Code::CONSTRUCTION_ORDER_REQUIRED, "source profile {} component {} variant {} has no order",
                          qp, qc, var.keyset_digest);
    // The order of the keys is itself data, so repeats are found with a set and not by sorting.
    // The set holds views into `var` and is not used again once `var` is moved.
    std::set<std::string_view> seen;
    for (const auto& key : var.construction_order)
      if (!seen.insert(key).second)
        return err::refusef(Code::DUPLICATE_KEY, "source profile {} component {} variant {} repeats a key", qp, qc,
                            var.keyset_digest);
    c.variants.push_back(std::move(var));
  }
  if (const Value* m = f.opt("source_member")) {
    std::string_view text = MV_TRY(canon::as_str("SourceProfileComponent", "source_member", *m));
    MV_TRY(validate_source_member(text));
    c.source_member = std::string(text);
  }
  if (const Value* m = f.opt("source_member_prefix")) {
    std::string_view text = MV_TRY(canon::as_str("SourceProfileComponent", "source_member_prefix", *m));
    MV_TRY(validate_source_member_prefix(text));
    c.source_member_prefix = std::string(text);
  }
  MV_TRY(f.done());
  // Each binding has passed its own check by now, so a malformed path is reported before the clash
  // between the two.
  if (c.source_member && c.source_member_prefix)
    return err::refusef(Code::DUPLICATE_KEY, "source profile {} component {} binds both an exact member and a member prefix",
                        qp, qc);
  if (c.variants.empty())
    return err::refusef(Code::MISSING_FIELD, "source profile {} component {} has no variants", qp, qc);
  // Requires strictly ascending digests, which rules out repeats by comparing neighbours alone.
  // Digests A, A give DUPLICATE_KEY, while A, B, A give SORT_ORDER, because the last A is below B.
  for (std::size_t i = 1; i < c.variants.size(); ++i) {
    if (c.variants[i].keyset_digest < c.variants[i - 1].keyset_digest)
      return err::refusef(Code::SORT_ORDER, "source profile {} component {} variants must be sorted by keyset_digest",
                          qp, qc);
    if (c.variants[i].keyset_digest == c.variants[i - 1].keyset_digest)
      return err::refusef(Code::DUPLICATE_KEY, "source profile {} component {} repeats a variant", qp, qc);
  }
  return c;
}

// Reads the profiles in document order and refuses a list that is out of order. This is stricter
// than for entries, which parse sorts itself.
Result<std::vector<SourceProfile>> parse_source_profiles(const Value& v) {
  auto items = MV_TRY(canon::as_arr("FingerprintRegistry", "source_profiles", v));
  std::vector<SourceProfile> out;
  for (const Value& item : items) {
    Fields f = MV_TRY(Fields::open("SourceProfile", item));
    SourceProfile p;
    p.name = MV_TRY(str(f, "name"));
    // When absent, the default of true stands. An explicit true reads the same, and to_value then
    // leaves it out.
    if (const Value* a = f.opt("auto_select")) {
      const bool* b = a->if_bool();
      if (!b) return err::refuse(Code::WRONG_TYPE, "SourceProfile.auto_select must be bool");
      p.auto_select = *b;
    }
    MV_TRY(ids::ascii_name("source profile", p.name, kNameCap));
    auto comps = MV_TRY(canon::as_arr("SourceProfile", "components", *MV_TRY(f.req("components"))));
    for (const Value& c : comps) p.components.push_back(MV_TRY(read_component(p.name, c)));
    MV_TRY(f.done());
    if (p.components.empty())
      return err::refusef(Code::MISSING_FIELD, "source profile {} has no components", err::quote(p.name));
    // Components keep their document order and need not be sorted, so a repeat may lie anywhere in
    // the list and a set is needed to find it.
    std::set<std::string_view> seen;
    for (const auto& c : p.components)
      if (!seen.insert(c.component).second)
        return err::refusef(Code::DUPLICATE_KEY, "source profile {} repeats a component", err::quote(p.name));
    out.push_back(std::move(p));
  }
  // As with variants, strictly ascending names also prove that they are unique.
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (out[i].name < out[i - 1].name)
      return err::refuse(Code::SORT_ORDER, "source profiles must be sorted by name");
    if (out[i].name == out[i - 1].name)
      return err::refuse(Code::DUPLICATE_KEY, "source profile names must be unique");
  }
  return out;
}

}  // namespace

// Checks the whole string first, then walks it segment by segment. The path is judged as text
// alone; the file system is not consulted.
Result<void> validate_source_member(std::string_view member) {
  auto refuse = [&] {
    return err::refusef(Code::KEY_GRAMMAR, "source member {} is not a safe canonical relative member",
                        err::quote(member));
  };
  if (member.empty() || member.size() > kMemberCap || member.front() == '/') return refuse();
  // The loop variable is unsigned because a signed char could never compare as 0x80 or more, and
  // non-ASCII bytes would pass.
  for (unsigned char c : member)
    if (c >= 0x80 || c == '\\') return refuse();
  std::string_view rest = member;
  while (true) {
    auto cut = rest.find('/');
    // When no slash is left, `cut` is npos and substr takes the rest as the last segment. "a/b/"
    // ends with an empty segment and is refused, as are "a//b" and "a/../b".
    std::string_view seg = rest.substr(0, cut);
    if (seg.empty() || seg == "." || seg == "..") return refuse();
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return {};
}

Result<void> validate_source_member_prefix(std::string_view prefix) {
  if (prefix.empty()) return {};
  // Appending a sample name turns the prefix into a full path, so one set of rules serves both.
  // "vae/" becomes "vae/member" and passes, while "/" and "a//" become "/member" and "a//member"
  // and are refused. The test for a final slash is separate, since "vae" alone would give the
  // valid "vaemember".
  if (prefix.back() != '/' || !validate_source_member(std::string(prefix) + "member"))
    return err::refusef(Code::KEY_GRAMMAR, "source member prefix {} is not a safe canonical prefix",
                        err::quote(prefix));
  return {};
}

// Reads entries and profiles, puts the entries in order, then checks them against each other and
// the profiles against them. The registry is local until the end, so a refusal at any step leaves
// the caller with nothing half built.
Result<FingerprintRegistry> FingerprintRegistry::parse(std::string_view bytes) {
  Value doc = MV_TRY(canon::parse_with_depth(bytes, kRegistryCap, kRegistryDepth));
  Fields top = MV_TRY(Fields::open("FingerprintRegistry", doc));
  auto items = MV_TRY(canon::as_arr("FingerprintRegistry", "entries", *MV_TRY(top.req("entries"))));
  FingerprintRegistry reg;
  reg.entries.reserve(items.size());
  for (const Value& item : items) reg.entries.push_back(MV_TRY(read_entry(item)));
  if (const Value* profiles = top.opt("source_profiles")) reg.source_profiles = MV_TRY(parse_source_profiles(*profiles));
  // Keys beside these two are left alone: a newer writer may add some.

  sort_entries(reg.entries);
  // Compares all fields, so only exact copies are dropped. Two entries with one identity and
  // different contents both survive and are refused by the loop below. The sort above must come
  // first, since both steps look at neighbours only.
  reg.entries.erase(std::unique(reg.entries.begin(), reg.entries.end()), reg.entries.end());
  for (std::size_t i = 1; i < reg.entries.size(); ++i)
    if (identity(reg.entries[i]) == identity(reg.entries[i - 1]))
      return err::refuse(Code::DUPLICATE_KEY,
                         "two entries bank the same (keyset_digest, component, tensor_schema_digest) with different "
                         "verdicts");
  for (const auto& p : reg.source_profiles)
    for (const auto& c : p.components)
      for (const auto& v : c.variants) {
        // A variant names no tensor schema, so any entry with its component and key set is enough,
        // whichever schema that entry banks.
        bool banked = std::any_of(reg.entries.begin(), reg.entries.end(), [&](const Banked& b) {
          return b.component == c.component && b.keyset_digest == v.keyset_digest;
        });
        if (!banked)
          return err::refusef(Code::UNREGISTERED_FINGERPRINT, "source profile {} cites unbanked component {} / {}",
                              err::quote(p.name), err::quote(c.component), v.keyset_digest);
      }
  return reg;
}

// The hash is written only when present, so provenance without one reads back without one.
canon::Value provenance_value(const Provenance& p) {
  std::vector<canon::Pair> pairs{{"kind", Value::str(p.kind)}, {"note", Value::str(p.note)},
                                 {"source", Value::str(p.source)}};
  if (p.source_sha256) pairs.push_back({"source_sha256", Value::str(*p.source_sha256)});
  return Value::obj(std::move(pairs));
}

// Builds the document tree that parse accepts, copying the vectors in the order they hold. It
// sorts nothing, so a registry whose public vectors were filled out of order can yield profiles
// that parse refuses.
canon::Value FingerprintRegistry::to_value() const {
  Value::Arr entry_values;
  entry_values.reserve(entries.size());
  for (const Banked& b : entries)
    entry_values.push_back(Value::obj({{"component", Value::str(b.component)},
                                       {"converter", Value::str(b.converter)},
                                       {"dialect", Value::str(b.dialect)},
                                       {"keyset_digest", Value::str(b.keyset_digest)},
                                       {"logical_keys", Value::integer(static_cast<std::int64_t>(b.logical_keys))},
                                       {"provenance", provenance_value(b.provenance)},
                                       {"tensor_schema_digest", Value::str(b.tensor_schema_digest)}}));
  std::vector<canon::Pair> top{{"entries", Value::arr(std::move(entry_values))}};
  // An empty list is left out altogether, so a document that carried an empty "source_profiles"
  // array is written back without the key.
  if (!source_profiles.empty()) {
    Value::Arr profiles;
    for (const SourceProfile& p : source_profiles) {
      Value::Arr comps;
      for (const auto& c : p.components) {
        Value::Arr variants;
        for (const auto& v : c.variants) {
          Value::Arr order;
          for (const auto& k : v.construction_order) order.push_back(Value::str(k));
          variants.push_back(Value::obj({{"construction_order", Value::arr(std::move(order))},
                                         {"keyset_digest", Value::str(v.keyset_digest)}}));
        }
        std::vector<canon::Pair> cp{{"component", Value::str(c.component)},
                                    {"target_encoding", Value::str(c.target_encoding)},
                                    {"variants", Value::arr(std::move(variants))}};
        // At most one of these two is written for a component that came through parse, which
        // refuses both together.
        if (c.source_member) cp.push_back({"source_member", Value::str(*c.source_member)});
        if (c.source_member_prefix) cp.push_back({"source_member_prefix", Value::str(*c.source_member_prefix)});
        comps.push_back(Value::obj(std::move(cp)));
      }
      std::vector<canon::Pair> pp{{"components", Value::arr(std::move(comps))}, {"name", Value::str(p.name)}};
      // Written only when it differs from what a reader assumes.
      if (!p.auto_select) pp.push_back({"auto_select", Value::boolean(false)});
      profiles.push_back(Value::obj(std::move(pp)));
    }
    top.push_back({"source_profiles", Value::arr(std::move(profiles))});
  }
  return Value::obj(std::move(top));
}

std::string FingerprintRegistry::to_bytes() const { return canon::write(to_value()); }

// Looks for the identity before adding, which keeps identities unique. The new entry replaces the
// old one whole, provenance included. Only an append can disturb the order, but the sort runs
// either way.
void FingerprintRegistry::merge(Banked entry) {
  auto same = std::find_if(entries.begin(), entries.end(),
                           [&](const Banked& b) { return identity(b) == identity(entry); });
  if (same != entries.end())
    *same = std::move(entry);
  else
    entries.push_back(std::move(entry));
  sort_entries(entries);
}

// Replaces a profile as a whole: components of the old one that the new one lacks are gone.
// Nothing checks here that the variants it cites are banked.
void FingerprintRegistry::merge_source_profile(SourceProfile profile) {
  auto same = std::find_if(source_profiles.begin(), source_profiles.end(),
                           [&](const SourceProfile& p) { return p.name == profile.name; });
  if (same != source_profiles.end())
    *same = std::move(profile);
  else
    source_profiles.push_back(std::move(profile));
  sort_profiles(source_profiles);
}

// Takes `other` by value, so its contents can be moved out. Merging replaces an entry only with
// one of the same component and key set, so if both registries came from parse, every variant
// their profiles cite is still banked afterwards. Each step searches and sorts again, so the cost
// grows with both sizes.
void FingerprintRegistry::extend(FingerprintRegistry other) {
  for (Banked& b : other.entries) merge(std::move(b));
  for (SourceProfile& p : other.source_profiles) merge_source_profile(std::move(p));
}

}  // namespace morvelin_core::ingest::fingerprint
