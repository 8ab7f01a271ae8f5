// qor's offline document words: VaskTensors header inspection, conversion
// between a header's CBOR bytes and its diagnostic JSON form, falsified
// headers for negative conformance vectors, and canonical config JSON. None
// opens a store. Documents go to the first --out file or standard output
// (write_cli); every refusal is a refusal line and status 1.
#pragma once

#include <string>

#include "qor/main.hpp"

namespace qor {

// `qor cbor check|encode|decode <file>`; `mode` is one of the three words.
int cmd_cbor(const std::string& mode, const std::string& path, const Flags& flags);
// `qor cbor plant <file> <falsification>`: "asset-logical-digest" or
// "anchor-length".
int cmd_cbor_plant(const std::string& path, const std::string& falsification, const Flags& flags);
// `qor config canonicalize <file> --out <file>`; status 2 without --out.
int cmd_config_canonicalize(const std::string& path, const Flags& flags);
// The routes of the words above.
Routes cbor_routes();

}  // namespace qor
