# Writes IN as a byte array with a string_view over it.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE ${H} "#pragma once\n#include <string_view>\nnamespace ${NS} {\nextern const std::string_view ${SYMBOL};\n}\n")
file(WRITE ${CC} "#include <string_view>\nnamespace ${NS} {\nnamespace { const char ${SYMBOL}Bytes[] = {${bytes} '\\0'}; }\nextern const std::string_view ${SYMBOL};\nconst std::string_view ${SYMBOL}(${SYMBOL}Bytes, ${size});\n}\n")
