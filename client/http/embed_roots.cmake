# Turns the vendored PEM bundle into a C array (cmake -P; INPUT and OUTPUT set).
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from the vendored CA bundle; do not edit.\n"
  "extern \"C\" const unsigned char kvn_embedded_roots[] = {\n${bytes}\n};\n"
  "extern \"C\" const unsigned long kvn_embedded_roots_size = ${size};\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
