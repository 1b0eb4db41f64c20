# Writes each file of INS (NAME=path pairs separated by ",") as a C++
# byte array constant NAME into OUT.
set(TEXT "// generated\n")
string(REPLACE "," ";" PAIRS "${INS}")
foreach(PAIR ${PAIRS})
  string(REPLACE "=" ";" KV ${PAIR})
  list(GET KV 0 NAME)
  list(GET KV 1 PATH)
  file(READ ${PATH} HEX HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," BYTES "${HEX}")
  string(APPEND TEXT "static const unsigned char ${NAME}[] = {${BYTES}};\n")
endforeach()
file(WRITE ${OUT} "${TEXT}")
