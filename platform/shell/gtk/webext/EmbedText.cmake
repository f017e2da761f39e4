# cmake -DINPUT=<file> -DOUTPUT=<header> -DNAME=<identifier> -P EmbedText.cmake
# Writes the file's bytes as a NUL-terminated char array, so that any text
# (quotes, backslashes, a raw string's delimiter) comes through unchanged.
file(READ "${INPUT}" text HEX)
# The file's final newline is the editor's, not the script's.
string(REGEX REPLACE "0a$" "" text "${text}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${text}")
# One line of the array for each line of the file.
string(REPLACE "'\\x0a'," "'\\x0a',\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} by EmbedText.cmake: edit the source, not this.\n"
  "#pragma once\n\n"
  "namespace platform::shell::gtk::webext {\n\n"
  "inline constexpr char ${NAME}[] = {\n    ${bytes}'\\0'};\n\n"
  "}  // namespace platform::shell::gtk::webext\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
