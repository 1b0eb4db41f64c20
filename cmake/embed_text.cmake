# Writes IN as a C++ raw string constant NAME into OUT.
file(READ ${IN} CONTENT)
string(LENGTH "${CONTENT}" LEN)
file(WRITE ${OUT} "// generated from ${IN}\nstatic const char ${NAME}[] = R\"__EMBED__(${CONTENT})__EMBED__\";\n")
