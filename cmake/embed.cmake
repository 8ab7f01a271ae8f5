# mv_embed_hex(<file> <hex-var> <length-var>): the file's bytes as the body
# of a C array ("0x..," with a line break every 32 bytes) and its length, for
# data compiled in byte for byte. The file becomes a configure dependency.
function(mv_embed_hex file hex_var len_var)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" len)
  math(EXPR len "${len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(REGEX REPLACE "((0x..,){32})" "\\1\n  " hex "${hex}")
  set(${hex_var} "${hex}" PARENT_SCOPE)
  set(${len_var} ${len} PARENT_SCOPE)
endfunction()
