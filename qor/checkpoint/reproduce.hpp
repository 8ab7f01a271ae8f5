// `checkpoint reproduce <root> <header-diagnostic> <entries> --order <json>`
// rebuilds a checkpoint's metadata over payload the store already holds: it
// stores the header's canonical bytes and a manifest naming them and the
// listed files, and refuses unless every payload object the checkpoint
// references is present with a current, exact verification record. Payload
// is never read or hashed; a record that no longer matches its file (a
// touched modification time, say) refuses rather than being rehashed. The
// header's tensor order must equal the operator's construction order.
#pragma once

#include "qor/main.hpp"

namespace qor::snap {

Routes reproduce_routes();

}  // namespace qor::snap
