# Writes qor's command list (the leading comment block of SRC, qor/main.cpp,
# without its comment markers): as plain text to OUT, which the usage text
# of an installed qor points at since the source is not installed; or, with
# AS_STRING set, as a C++ raw string literal that qor/flags.cpp compiles in
# to read each command's flags from the same list it documents; or, with
# MAN set (and VERSION and DOCDIR), as the manual page qor.1.
file(READ ${SRC} content)
string(REGEX MATCH "^(//[^\n]*\n)+" header "${content}")
if(header STREQUAL "")
  message(FATAL_ERROR "${SRC} does not open with its usage comment")
endif()
string(REGEX REPLACE "(^|\n)// ?" "\\1" text "${header}")
if(AS_STRING)
  set(text "R\"qorusage(${text})qorusage\"\n")
elseif(MAN)
  include(${CMAKE_CURRENT_LIST_DIR}/qor_man.cmake)
  qor_man("${text}" text)
endif()
# Rewritten only when changed, so an edit elsewhere in main.cpp rebuilds
# nothing that reads it.
file(WRITE ${OUT}.new "${text}")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
