# Turns a resource file into a C++ source holding its bytes (cmake -DINPUT=... -DOUTPUT=... -P embed.cmake).
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT} "// Generated from ${INPUT}; do not edit.\n#include <string_view>\nnamespace kestrovane::resources {\nstatic const unsigned char data[] = {\n${bytes}0x00};\nstd::string_view encyclopediaJSON() { return {reinterpret_cast<const char*>(data), ${size}}; }\n}\n")
