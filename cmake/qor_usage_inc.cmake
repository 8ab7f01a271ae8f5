# Writes OUT, qor's command list (the leading comment block of SRC,
# qor/main.cpp, without its comment markers) as a C++ raw string literal:
# the program reads each command's flags from the same list it documents.
file(READ ${SRC} content)
string(REGEX MATCH "^(//[^\n]*\n)+" header "${content}")
if(header STREQUAL "")
  message(FATAL_ERROR "${SRC} does not open with its usage comment")
endif()
string(REGEX REPLACE "(^|\n)// ?" "\\1" text "${header}")
file(WRITE ${OUT}.new "R\"qorusage(${text})qorusage\"\n")
# Rewritten only when changed, so an edit elsewhere in main.cpp rebuilds
# nothing that includes it.
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
