# Writes OUT, qor's command list as plain text: the leading comment block of
# SRC (qor/main.cpp) without its comment markers. The usage text of an
# installed qor points at this file, since the source is not installed.
file(READ ${SRC} content)
string(REGEX MATCH "^(//[^\n]*\n)+" header "${content}")
if(header STREQUAL "")
  message(FATAL_ERROR "${SRC} does not open with its usage comment")
endif()
string(REGEX REPLACE "(^|\n)// ?" "\\1" text "${header}")
file(WRITE ${OUT} "${text}")
