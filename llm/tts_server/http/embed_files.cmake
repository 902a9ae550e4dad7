# Writes OUTPUT, a C++ header holding the files in FILES (a comma-separated
# list of "url-path|media-type|file"; the files are UTF-8 text) as byte arrays
# and a table kWebAssets of them.
# Run as: cmake -DOUTPUT=... -DFILES=... -P embed_files.cmake
set(body "// Generated from the files of the web page; do not edit.\n#pragma once\n#include <cstddef>\n\nnamespace tts_server::http {\n\nstruct WebAsset {\n  const char* path;\n  const char* content_type;\n  const unsigned char* data;\n  std::size_t size;\n};\n\n")
set(table "")
set(index 0)
string(REPLACE "," ";" entries "${FILES}")
foreach(entry IN LISTS entries)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 url)
  list(GET parts 1 type)
  list(GET parts 2 file)
  file(READ "${file}" hex HEX)
  file(SIZE "${file}" size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "inline constexpr unsigned char kWebAsset${index}[] = {${bytes}};\n")
  string(APPEND table "    {\"${url}\", \"${type}; charset=utf-8\", kWebAsset${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "\ninline constexpr WebAsset kWebAssets[] = {\n${table}};\n\n}  // namespace tts_server::http\n")
file(WRITE "${OUTPUT}.tmp" "${body}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
