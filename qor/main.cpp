// qor: the command-line face of the store. The dispatcher lives in
// qor/cli.cpp; this file only hands it the process arguments.
#include "qor/cli.hpp"

int main(int argc, char** argv) { return qor::run(argc, argv); }
