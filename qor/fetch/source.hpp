// The source words of qor: `source list`, `source resolve`, `source plan`
// and `source pull` put the model-source providers at the operator's hand
// (a source's members, their exact digests and lengths, a conversion
// planned from remote headers alone, and a whole source pulled into a
// store). They share one setup: the source URI parsed, the provider
// endpoints with the caller's --api and --allow-local, and a credential
// sent to the provider's base host only.
#pragma once

#include <string_view>
#include <variant>

#include "core/providers/source.hpp"
#include "core/transport/hub/hub.hpp"
#include "qor/main.hpp"

namespace qor::fetch {

struct SourceSetup {
  morvelin_core::providers::SourceUri source;
  morvelin_core::providers::Endpoints endpoints;
  morvelin_core::transport::hub::ScopedHeaders credential;
};

// The setup of a source word, or the status to exit with after its
// refusal or usage line: 1 for a refused URI, --api value or credential, 2
// for an --allow-local value other than bare, "1" or "true".
std::variant<SourceSetup, int> source_setup(std::string_view uri, const Flags& flags);

int cmd_source_list(std::string_view uri, const Flags& flags);
int cmd_source_resolve(std::string_view uri, const Flags& flags);
// 2 when a selected member's head could not be read cheaply: undecided,
// not refused.
int cmd_source_plan(std::string_view uri, const Flags& flags);
int cmd_source_pull(std::string_view root, std::string_view uri, const Flags& flags);

Routes source_routes();

}  // namespace qor::fetch
