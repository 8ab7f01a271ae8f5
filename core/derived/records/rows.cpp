/*
 * Converts derived transaction rows and their parts to and from canonical documents, and refuses a
 * document that breaks a row invariant. Reading goes bottom up: each nested record checks its own
 * members, then the row reader checks the rules that span several of them, such as session range,
 * agreement with the declaration, sort order and state. For the catalog, the row is written
 * without its parts; a loader reads that document first and then merges the separately kept parts
 * back in. Writers do not sort, so a row must be normalised before it is written or the reader
 * will refuse it.
 */
#include "core/derived/records/rows.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include "core/format/b64.hpp"

namespace morvelin_core::derived {

namespace {

using err::Code;
using err::quote;

// The tie holds references into `p`, so the result must not outlive the part. Sorting and the
// duplicate check both use this key, which is why equal triples end up next to each other.
auto part_key(const AddedPart& p) { return std::tie(p.component, p.key, p.role); }

// A part document travels as text, both inside a row document and in a parts table row. Both paths
// come through here, so the same canonical parsing and size cap apply to each.
err::Result<header::Part> part_from_bytes(std::string_view bytes) {
  auto value = MV_TRY(canon::parse_canonical(bytes, kDocumentCap));
  return part_from_value(value);
}

err::Result<void> check_part_names(std::string_view component, std::string_view k, std::string_view role) {
  MV_TRY(ids::ascii_name("added part component", component, kNameMax));
  MV_TRY(key("added part tensor", k));
  MV_TRY(ids::ascii_name("added part role", role, kNameMax));
  return {};
}

// Only an absent member gives none. A member that is present but malformed is an error, so a
// damaged reference cannot pass for a missing one.
err::Result<std::optional<ids::ObjectRef>> opt_ref(canon::Fields& f, std::string_view member, std::string_view ctx) {
  const canon::Value* v = f.opt(member);
  if (!v) return std::optional<ids::ObjectRef>();
  return std::optional<ids::ObjectRef>(MV_TRY(ids::ObjectRef::from_value(ctx, *v)));
}

err::Result<SourceFact> read_fact(const canon::Value& value) {
  auto f = MV_TRY(canon::Fields::open("DerivedTransaction.source_fact", value));
  SourceFact fact;
  fact.alias = std::string(MV_TRY(f.req_str("alias")));
  for (const auto& c : MV_TRY(canon::as_arr("source_fact", "components", *MV_TRY(f.req("components"))))) {
    fact.components.emplace_back(MV_TRY(canon::as_str("source_fact", "components", c)));
  }
  fact.header = MV_TRY(ids::ObjectRef::from_value("source_fact.header", *MV_TRY(f.req("header"))));
  fact.manifest = MV_TRY(ids::ObjectRef::from_value("source_fact.manifest", *MV_TRY(f.req("manifest"))));
  MV_TRY(f.done());
  MV_TRY(ids::ascii_name("source fact alias", fact.alias, kNameMax));
  for (const auto& c : fact.components) MV_TRY(ids::ascii_name("source fact component", c, kNameMax));
  // Starts at 1, so an empty list and a single component pass. The strict comparison refuses
  // duplicates as well as disorder: for "a", "a" the test "a" < "a" is false and the fact is
  // refused.
  for (std::size_t i = 1; i < fact.components.size(); ++i) {
    if (!(fact.components[i - 1] < fact.components[i])) {
      return err::refusef(Code::SORT_ORDER, "source fact {} components are not sorted unique", quote(fact.alias));
    }
  }
  return fact;
}

err::Result<Disposition> read_disposition(const canon::Value& value) {
  auto f = MV_TRY(canon::Fields::open("DerivedTransaction.disposition", value));
  std::string_view kind = MV_TRY(f.req_str("kind"));
  Disposition d;
  if (kind == "pending") {
    d.v = Disposition::Pending{};
  } else if (kind == "released") {
    d.v = Disposition::Released{};
  } else if (kind == "adopted") {
    // The name is read only for this kind. Under "pending" or "released" a `scratch_root_id`
    // member is never asked for, so it is still unread when `done` runs below.
    std::string name(MV_TRY(f.req_str("scratch_root_id")));
    MV_TRY(ids::ascii_name("private scratch root", name, kNameMax));
    d.v = Disposition::Adopted{std::move(name)};
  } else {
    return err::refuse(Code::UNKNOWN_FIELD, "invalid derived root disposition");
  }
  MV_TRY(f.done());
  return d;
}

canon::Value disposition_value(const Disposition& d) { return d.to_value(); }

}  // namespace

canon::Value Disposition::to_value() const {
  const Disposition& d = *this;
  if (const auto* a = std::get_if<Disposition::Adopted>(&d.v)) {
    return canon::Value::obj(
        {{"kind", canon::Value::str("adopted")}, {"scratch_root_id", canon::Value::str(a->scratch_root_id)}});
  }
  // Adopted has already returned above, so whatever is not Pending here is Released. A new
  // alternative in the variant would be written as "released" unless it gets its own branch.
  return canon::Value::obj(
      {{"kind", canon::Value::str(std::holds_alternative<Disposition::Pending>(d.v) ? "pending" : "released")}});
}

namespace {

// The row's state invariants, with each state's own refusal.
err::Result<void> check_state(const TransactionRow& r) {
  // Inherited totals belong to committed rows alone; open and abandoned rows must have both at
  // zero.
  bool no_totals = r.inherited_payload_bytes == 0 && r.inherited_payload_objects == 0;
  // An open row may or may not have a current session, so the session is not tested here. Parts
  // and configs may be present too, since they gather while the row is open.
  if (r.state.open()) {
    if (!r.declaration || r.header || r.manifest || !no_totals) {
      return err::refuse(Code::UNKNOWN_FIELD, "open derived transaction has closed fields");
    }
  } else if (r.state.committed()) {
    // A committed row has no writer left, hence no current session. The caps are inclusive: 65,536
    // inherited objects pass and 65,537 are refused.
    if (!r.declaration || !r.header || !r.manifest || r.current_session ||
        r.inherited_payload_bytes > kInheritedBytesMax || r.inherited_payload_objects > kInheritedObjectsMax) {
      return err::refuse(Code::MISSING_FIELD, "committed derived transaction is incomplete");
    }
  } else if (r.header || r.manifest || r.current_session || !r.added_parts.empty() || !r.added_configs.empty() ||
             !no_totals) {
    // An abandoned row may still keep its declaration, source facts and highest session; parts,
    // configs, references and totals must be gone.
    return err::refuse(Code::UNKNOWN_FIELD, "abandoned derived transaction has live fields");
  }
  return {};
}

}  // namespace

// Writes either `inline` or `segments`, never both, which is what `part_from_value` demands. The
// segments branch dereferences its pointer without a test, relying on a body that is not inline
// holding segments.
canon::Value part_value(const header::Part& part) {
  std::vector<canon::Pair> m;
  m.push_back({"dtype", canon::Value::str(part.dtype.name())});
  m.push_back({"shape", shape_value(part.shape)});
  if (const auto* in = part.body.if_inline()) {
    m.push_back({"inline", canon::Value::str(b64::encode(in->bytes))});
  } else {
    canon::Value::Arr segs;
    for (const auto& s : part.body.if_segments()->refs) segs.push_back(s.to_value());
    m.push_back({"segments", canon::Value::arr(std::move(segs))});
  }
  return canon::Value::obj(std::move(m));
}

std::string part_bytes(const header::Part& part) { return canon::write(part_value(part)); }

err::Result<header::Part> part_from_value(const canon::Value& value) {
  auto f = MV_TRY(canon::Fields::open("DerivedPart", value));
  header::Part p;
  p.dtype = MV_TRY(dtype::Dtype::parse(MV_TRY(f.req_str("dtype"))));
  p.shape = MV_TRY(shape(*MV_TRY(f.req("shape")), "DerivedPart"));
  const canon::Value* in = f.opt("inline");
  const canon::Value* segs = f.opt("segments");
  MV_TRY(f.done());
  // Compares the two null tests: both absent gives true == true and both present gives false ==
  // false, so each of those is refused. Past this point a null `in` means `segs` is set.
  if ((in == nullptr) == (segs == nullptr)) {
    return err::refuse(Code::INLINE_EXCLUSIVE, "DerivedPart carries exactly one of inline or segments");
  }
  if (in) {
    p.body.v = header::Body::Inline{MV_TRY(b64::decode(MV_TRY(canon::as_str("DerivedPart", "inline", *in))))};
  } else {
    header::Body::Segments body;
    for (const auto& s : MV_TRY(canon::as_arr("DerivedPart", "segments", *segs))) {
      body.refs.push_back(MV_TRY(ids::ObjectRef::from_value("DerivedPart.segment", s)));
    }
    p.body.v = std::move(body);
  }
  // Runs last because it looks at the part as a whole, after dtype, shape and body have been
  // filled in.
  MV_TRY(p.check_bytes("DerivedPart"));
  return p;
}

canon::Value SourceFact::to_value() const {
  canon::Value::Arr comps;
  for (const auto& c : components) comps.push_back(canon::Value::str(c));
  return canon::Value::obj({{"alias", canon::Value::str(alias)},
                            {"components", canon::Value::arr(std::move(comps))},
                            {"header", header.to_value()},
                            {"manifest", manifest.to_value()}});
}

// The `part` member is a string holding the part's own canonical document, not a nested object, so
// it is parsed a second time. `to_value` embeds it the same way through `part_bytes`.
err::Result<AddedPart> AddedPart::from_value(const canon::Value& value) {
  auto f = MV_TRY(canon::Fields::open("DerivedTransaction.added_part", value));
  AddedPart a;
  a.component = std::string(MV_TRY(f.req_str("component")));
  a.key = std::string(MV_TRY(f.req_str("key")));
  a.part = MV_TRY(part_from_bytes(MV_TRY(f.req_str("part"))));
  a.role = std::string(MV_TRY(f.req_str("role")));
  MV_TRY(f.done());
  MV_TRY(check_part_names(a.component, a.key, a.role));
  return a;
}

err::Result<AddedPart> AddedPart::stored(std::string_view component, std::string_view k, std::string_view role,
                                         std::string_view bytes) {
  // Names come first here, so a row with both a bad name and bad bytes reports the name.
  // `from_value` parses the part before it checks the names.
  MV_TRY(check_part_names(component, k, role));
  return AddedPart{MV_TRY(part_from_bytes(bytes)), std::string(component), std::string(k), std::string(role)};
}

canon::Value AddedPart::to_value() const {
  return canon::Value::obj({{"component", canon::Value::str(component)},
                            {"key", canon::Value::str(key)},
                            {"part", canon::Value::str(part_bytes(part))},
                            {"role", canon::Value::str(role)}});
}

err::Result<AddedConfig> AddedConfig::from_value(const canon::Value& value) {
  auto f = MV_TRY(canon::Fields::open("DerivedTransaction.added_config", value));
  AddedConfig c;
  c.canonical_json = std::string(MV_TRY(f.req_str("canonical_json")));
  // Canonicalises the text again and requires the same bytes back. For example {"b":1,"a":2} comes
  // back as {"a":2,"b":1} and is refused, so equal configs always have equal text.
  if (MV_TRY(header::canonical_config("added config", c.canonical_json)) != c.canonical_json) {
    return err::refuse(Code::NONCANONICAL_ENCODING, "added config is not canonical RFC 8785 JSON");
  }
  c.name = std::string(MV_TRY(f.req_str("name")));
  MV_TRY(f.done());
  MV_TRY(ids::ascii_name("added config", c.name, kNameMax));
  return c;
}

canon::Value AddedConfig::to_value() const {
  return canon::Value::obj({{"canonical_json", canon::Value::str(canonical_json)}, {"name", canon::Value::str(name)}});
}

// Reads every member first, then checks the rules that span members. The state checks come last,
// so a row with several faults reports a shape, session, declaration or order problem before a
// state one.
err::Result<TransactionRow> TransactionRow::from_value(const canon::Value& value) {
  auto f = MV_TRY(canon::Fields::open("DerivedTransaction", value));
  TransactionRow r;
  r.id = MV_TRY(ids::prefixed("ArtifactTransactionId", MV_TRY(f.req_str("id"))));
  std::string state(MV_TRY(f.req_str("state")));
  r.highest_session = MV_TRY(f.req_uint("highest_session"));
  if (const canon::Value* v = f.opt("current_session")) {
    r.current_session = MV_TRY(canon::as_uint("DerivedTransaction", "current_session", *v));
  }
  if (const canon::Value* v = f.opt("declaration")) {
    r.declaration = std::string(MV_TRY(canon::as_str("DerivedTransaction", "declaration", *v)));
  }
  for (const auto& v : MV_TRY(canon::as_arr("DerivedTransaction", "added_parts", *MV_TRY(f.req("added_parts"))))) {
    r.added_parts.push_back(MV_TRY(AddedPart::from_value(v)));
  }
  for (const auto& v : MV_TRY(canon::as_arr("DerivedTransaction", "added_configs", *MV_TRY(f.req("added_configs"))))) {
    r.added_configs.push_back(MV_TRY(AddedConfig::from_value(v)));
  }
  r.inherited_payload_bytes = MV_TRY(f.req_uint("inherited_payload_bytes"));
  r.inherited_payload_objects = MV_TRY(f.req_uint("inherited_payload_objects"));
  for (const auto& v : MV_TRY(canon::as_arr("DerivedTransaction", "source_facts", *MV_TRY(f.req("source_facts"))))) {
    r.source_facts.push_back(MV_TRY(read_fact(v)));
  }
  r.header = MV_TRY(opt_ref(f, "header", "DerivedTransaction.header"));
  r.manifest = MV_TRY(opt_ref(f, "manifest", "DerivedTransaction.manifest"));
  std::optional<Disposition> disposition;
  if (const canon::Value* v = f.opt("disposition")) disposition = MV_TRY(read_disposition(*v));
  MV_TRY(f.done());

  if (state == "open" || state == "abandoned" || state == "committed") {
    // A disposition must be present exactly when the state is committed. An open row with one
    // gives true != false and a committed row without one gives false != true; both are refused.
    // This is what lets the committed branch below dereference `disposition`.
    if (disposition.has_value() != (state == "committed")) {
      return err::refusef(Code::UNKNOWN_FIELD, "derived transaction state {} has an invalid disposition", quote(state));
    }
  } else {
    return err::refusef(Code::UNKNOWN_FIELD, "unknown derived transaction state {}", quote(state));
  }
  if (state == "open") {
    r.state.v = TransactionState::Open{};
  } else if (state == "abandoned") {
    r.state.v = TransactionState::Abandoned{};
  } else {
    r.state.v = TransactionState::Committed{*disposition};
  }
  // With a highest session of 3, current sessions 1 to 3 pass, while 0 and 4 are refused. A
  // highest session of 0 is valid only without a current session. The upper limit also keeps the
  // signed cast in `to_value` in range.
  if (r.highest_session > kSessionMax ||
      (r.current_session && (*r.current_session == 0 || *r.current_session > r.highest_session))) {
    return err::refuse(Code::NUMBER_RANGE, "WriterSessionId is outside the canonical integer range");
  }
  // Only an abandoned row can get through without a declaration, because `check_state` requires
  // one for open and committed rows.
  if (!r.declaration) {
    if (!r.source_facts.empty()) {
      return err::refuse(Code::UNKNOWN_FIELD, "declaration-free abandonment cannot carry source facts");
    }
  } else {
    auto decl = MV_TRY(Declaration::parse_text(*r.declaration));
    // Comparing the counts first keeps the loop's indexing of `source_facts` in bounds. Facts are
    // matched by position, not looked up by alias, so they must stand in the declaration's source
    // order.
    bool agree = decl.sources.size() == r.source_facts.size();
    for (std::size_t i = 0; agree && i < decl.sources.size(); ++i) {
      const auto& s = decl.sources[i];
      const auto& fact = r.source_facts[i];
      agree = s.alias == fact.alias && s.manifest == fact.manifest &&
              selected_components(decl, s.alias) == fact.components;
    }
    if (!agree) {
      return err::refuse(Code::TRANSACTION_CONFLICT, "derived source facts disagree with the locked declaration");
    }
  }
  // Sorts a copy and compares it with the original; any difference means the document was out of
  // order. The sort is stable, so entries with equal keys stay put and pass here, which is why the
  // loops below look for duplicates.
  TransactionRow sorted = r;
  sorted.normalize();
  if (sorted.added_parts != r.added_parts || sorted.added_configs != r.added_configs ||
      sorted.source_facts != r.source_facts) {
    return err::refuse(Code::SORT_ORDER, "derived additions must be strictly sorted and unique");
  }
  // Comparing neighbours is enough because the list is known to be sorted by this same key.
  for (std::size_t i = 1; i < r.added_parts.size(); ++i) {
    if (part_key(r.added_parts[i]) == part_key(r.added_parts[i - 1])) {
      return err::refuse(Code::DUPLICATE_KEY, "duplicate derived addition record");
    }
  }
  for (std::size_t i = 1; i < r.added_configs.size(); ++i) {
    if (r.added_configs[i].name == r.added_configs[i - 1].name) {
      return err::refuse(Code::DUPLICATE_KEY, "duplicate derived addition record");
    }
  }
  MV_TRY(check_state(r));
  return r;
}

canon::Value TransactionRow::to_value() const {
  canon::Value::Arr parts, configs, facts;
  for (const auto& p : added_parts) parts.push_back(p.to_value());
  for (const auto& c : added_configs) configs.push_back(c.to_value());
  for (const auto& s : source_facts) facts.push_back(s.to_value());
  std::vector<canon::Pair> m;
  m.push_back({"added_configs", canon::Value::arr(std::move(configs))});
  m.push_back({"added_parts", canon::Value::arr(std::move(parts))});
  // Unset optional members are left out rather than written as null, matching the reader, which
  // takes an absent member as none.
  if (current_session) m.push_back({"current_session", canon::Value::integer(static_cast<std::int64_t>(*current_session))});
  if (declaration) m.push_back({"declaration", canon::Value::str(*declaration)});
  const char* state_text = "open";
  if (const auto* c = std::get_if<TransactionState::Committed>(&state.v)) {
    m.push_back({"disposition", disposition_value(c->disposition)});
    state_text = "committed";
  } else if (state.abandoned()) {
    state_text = "abandoned";
  }
  if (header) m.push_back({"header", header->to_value()});
  m.push_back({"highest_session", canon::Value::integer(static_cast<std::int64_t>(highest_session))});
  m.push_back({"id", canon::Value::str(id)});
  m.push_back({"inherited_payload_bytes", canon::Value::integer(static_cast<std::int64_t>(inherited_payload_bytes))});
  m.push_back(
      {"inherited_payload_objects", canon::Value::integer(static_cast<std::int64_t>(inherited_payload_objects))});
  if (manifest) m.push_back({"manifest", manifest->to_value()});
  m.push_back({"source_facts", canon::Value::arr(std::move(facts))});
  m.push_back({"state", canon::Value::str(state_text)});
  return canon::Value::obj(std::move(m));
}

std::pair<std::string, std::optional<std::uint64_t>> TransactionRow::stored() const {
  // Only the copy loses its parts. The document still carries an empty `added_parts` array, which
  // `from_value` requires, and no state rule demands a part, so the bare document reads back
  // before the parts are merged.
  TransactionRow bare = *this;
  bare.added_parts.clear();
  return {canon::write(bare.to_value()), state.open() ? current_session : std::nullopt};
}

err::Result<void> TransactionRow::accept_stored(std::vector<AddedPart> parts) {
  // Indexed by triple, so a row of many parts merges in n log n.
  std::map<std::tuple<std::string, std::string, std::string>, std::size_t> held;
  for (std::size_t i = 0; i < added_parts.size(); ++i) {
    const auto& a = added_parts[i];
    // The keys are owned strings, not a `part_key` tie, because appending below can reallocate
    // `added_parts` and would leave references dangling.
    held.emplace(std::make_tuple(a.component, a.key, a.role), i);
  }
  for (auto& p : parts) {
    // The size is taken before the append, so it is the slot a new part will get: with two parts
    // held, the next is indexed as 2 and pushed to slot 2. A repeat of that triple later in
    // `parts` is then compared with slot 2.
    auto [at, fresh] = held.emplace(std::make_tuple(p.component, p.key, p.role), added_parts.size());
    if (fresh) {
      added_parts.push_back(std::move(p));
    } else if (added_parts[at->second].part != p.part) {
      // Parts merged before the conflict stay in the row, unsorted, so a caller should not go on
      // using the row after this refusal.
      return err::refuse(Code::TRANSACTION_CONFLICT, "stored part conflicts with the transaction row");
    }
  }
  // Must wait until the loop ends, since sorting moves parts and would make the indexes in `held`
  // wrong.
  normalize();
  return {};
}

// Sorts the three lists that `from_value` checks for order. It removes no duplicates and does not
// sort the components inside a source fact, so those must already be in order.
void TransactionRow::normalize() {
  std::stable_sort(added_parts.begin(), added_parts.end(),
                   [](const AddedPart& a, const AddedPart& b) { return part_key(a) < part_key(b); });
  std::stable_sort(added_configs.begin(), added_configs.end(),
                   [](const AddedConfig& a, const AddedConfig& b) { return a.name < b.name; });
  std::stable_sort(source_facts.begin(), source_facts.end(),
                   [](const SourceFact& a, const SourceFact& b) { return a.alias < b.alias; });
}

err::Result<Declaration> declaration(const TransactionRow& row) {
  // Open and committed rows read by `from_value` have a declaration, so for rows from there this
  // refusal concerns abandoned ones. The text is parsed anew on each call.
  if (!row.declaration) return err::refusef(Code::MISSING_FIELD, "transaction {} has no declaration", row.id);
  return Declaration::parse_text(*row.declaration);
}

}  // namespace morvelin_core::derived
