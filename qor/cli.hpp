// The dispatcher of qor: splits arguments into positional words and "--"
// flags, routes on the leading words and turns a handler's result into the
// exit status (0 success, 1 after a "REFUSED" line, 2 on a usage error).
#pragma once

namespace qor {

int run(int argc, char** argv);

}  // namespace qor
