// The residency words of qor, for a supervising process: `ensure` (one
// model made resident in the store, shared with every other process asking
// for it at once, admitted against the free disk) and `pressure` (one disk
// pressure relief pass). Every outcome, success or refusal, is one JSON
// event line on standard output, flags the word does not take included;
// only a missing --hub is a usage error on standard error.
#pragma once

#include "qor/main.hpp"

namespace qor::ensure {

// Exit status: 0 after "ensure.result", 1 after "ensure.refused", 2 without
// --hub (a usage line on standard error, nothing on standard output) or
// after an "ensure.refused" for a flag that is unknown or given no value or
// a bad --allow-local value ("resumable":false, as for a value that does
// not parse: the same command line fails the same way again).
int cmd_ensure(Operands w, const Flags& flags);
// Exit status: 0 after "pressure", 1 after "pressure.refused".
int cmd_pressure(Operands w, const Flags& flags);

Routes routes();

}  // namespace qor::ensure
