# Embeds <file> into <target> as a C++ raw string constant <name>, in a header
# named after the file (core/bridge.js: bridge_js.inc) in the binary folder,
# which becomes an include folder of <target>.
#
#   ivlo_embed_text(<target> <name> <file>)
function(ivlo_embed_text target name file)
  get_filename_component(stem ${file} NAME_WE)
  get_filename_component(ext ${file} LAST_EXT)
  string(SUBSTRING "${ext}" 1 -1 ext)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${stem}_${ext}.inc)
  set(script ${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${out} -DNAME=${name} -P ${script}
    DEPENDS ${file} ${script})
  target_sources(${target} PRIVATE ${out})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
endfunction()
