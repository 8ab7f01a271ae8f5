// Test helpers: the credentials of a loopback hub that asks for none.
#pragma once

#include "core/transport/hub/hub.hpp"

namespace mvtest {

// Holds no state, so every test of a file can share the one instance.
inline const morvelin_core::transport::hub::Anonymous kAnonymous;

}  // namespace mvtest
