/*
 * Previews a source by building a throwaway declaration that takes each asked component and config
 * from it under an unchanged name. That declaration goes through validation, the root check and
 * source loading, in that order, and the loaded header is then searched for the asked names.
 * inspect_source wraps the whole pass in a hold and releases it before reporting.
 */
#include "core/derived/writing/inspect.hpp"

#include <algorithm>

namespace morvelin_core::derived {

namespace {

using err::Code;

// Joins the declaration's single source to the components and configs that refer to it; it is
// local to the preview and does not appear in its own refusals.
constexpr std::string_view kAlias = "source";

err::Result<SourceInspection> inspect(const store::Store& store, const ids::ObjectRef& manifest,
                                      std::span<const std::string> components, std::span<const std::string> configs,
                                      const Unretained& unretained) {
  Declaration d;
  d.sources = {Source{std::string(kAlias), manifest}};
  for (const auto& name : components) {
    ComponentDeclaration c;
    c.name = name;
    c.source = std::string(kAlias);
    c.source_component = name;
    d.components.push_back(std::move(c));
  }
  for (const auto& name : configs)
    d.configs.push_back(ConfigDeclaration{name, ConfigDeclaration::Kind::Copy, std::string(kAlias), name});
  // Runs before any store access, so a bad list of names is refused without loading the source.
  MV_TRY(d.normalize_and_validate());
  MV_TRY(require_source_roots(store, d, unretained));
  auto sources = MV_TRY(load_sources(store, d));
  if (sources.empty()) return err::refuse(Code::ROOT_ABSENT, "source inspection resolved no source");
  SourceData& s = sources.front();
  // Components are checked before configs, so when both lack a name the component is the one
  // reported.
  for (const auto& name : components) {
    const bool has = std::any_of(s.header.components.begin(), s.header.components.end(),
                                 [&](const header::Component& c) { return c.name == name; });
    if (!has) return err::refusef(Code::MISSING_FIELD, "source has no component {}", err::quote(name));
  }
  // The header is copied, not moved out, because the config lookup below still searches s.header.
  SourceInspection out{s.fact(), s.header, {}};
  for (const auto& name : configs) {
    auto c = std::find_if(s.header.configs.begin(), s.header.configs.end(),
                          [&](const header::Config& x) { return x.name == name; });
    if (c == s.header.configs.end()) return err::refusef(Code::MISSING_FIELD, "source has no config {}", err::quote(name));
    out.configs.push_back(InspectedConfig{c->name, c->canonical_json});
  }
  return out;
}

}  // namespace

err::Result<SourceInspection> inspect_source(const store::Store& store, const meta::Meta& meta,
                                             const ids::ObjectRef& manifest, std::span<const std::string> components,
                                             std::span<const std::string> configs, const Unretained& unretained) {
  auto hold = MV_TRY(meta.acquire_hold("derived-source-inspect"));
  auto result = inspect(store, manifest, components, configs, unretained);
  // Released before either result is examined; the inspection's own refusal takes precedence over
  // a failed release.
  auto released = std::move(hold).release();
  if (!result) return result;
  MV_TRY(released);
  return result;
}

}  // namespace morvelin_core::derived
