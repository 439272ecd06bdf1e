# Writes OUT: a header with `inline constexpr std::string_view SYMBOL` holding IN byte for byte.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
set(body "")
if(n GREATER 0)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
endif()
file(WRITE ${OUT} "// Generated from ${IN}; edit that file instead.\n#pragma once\n#include <string_view>\nnamespace tamsel::embedded {\ninline constexpr char ${SYMBOL}_data[] = {${body} '\\0'};\ninline constexpr std::string_view ${SYMBOL}{${SYMBOL}_data, sizeof(${SYMBOL}_data) - 1};\n}\n")
