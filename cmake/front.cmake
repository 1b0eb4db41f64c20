# A program as one executable in two parts: a small front (src/front.cpp) that links
# none of the GUI libraries and hands a second start over to the running instance,
# and the application, built as a shared library whose stripped bytes are embedded
# in the front and loaded by it only when this start is to become the instance.
#
#   ivlo_front_program(<name> <app>)
# <app> is a MODULE library exporting ivlo_app_main (src/front.hpp); <name> becomes
# the executable. The static libraries <app> links are built position-independent.

function(_ivlo_position_independent target)
  get_property(done GLOBAL PROPERTY IVLO_PIC_TARGETS)
  if(target IN_LIST done)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY IVLO_PIC_TARGETS ${target})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "OBJECT_LIBRARY")
    set_property(TARGET ${target} PROPERTY POSITION_INDEPENDENT_CODE ON)
    # Calls inside the library stay direct and inlinable, as in an executable.
    target_compile_options(${target} PRIVATE -fno-semantic-interposition)
  endif()
  foreach(prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(libs ${target} ${prop})
    if(NOT libs)
      continue()
    endif()
    foreach(lib IN LISTS libs)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
      if(TARGET ${lib})
        get_target_property(imported ${lib} IMPORTED)
        get_target_property(aliased ${lib} ALIASED_TARGET)
        if(aliased)
          set(lib ${aliased})
        endif()
        if(NOT imported)
          _ivlo_position_independent(${lib})
        endif()
      endif()
    endforeach()
  endforeach()
endfunction()

function(ivlo_front_program NAME APP)
  _ivlo_position_independent(${APP})
  # Only the entry point is exported: everything else binds inside the library at link time.
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${APP}.map)
  file(WRITE ${map} "{ global: ivlo_app_main; local: *; };\n")
  target_link_options(${APP} PRIVATE -Wl,--version-script=${map} -Wl,--no-undefined)
  set_property(TARGET ${APP} APPEND PROPERTY LINK_DEPENDS ${map})

  # Symbols and debug information stay in the library in the build folder, out of the package.
  set(payload ${CMAKE_CURRENT_BINARY_DIR}/${NAME}.app.so)
  add_custom_command(OUTPUT ${payload}
    COMMAND ${CMAKE_OBJCOPY} --strip-all $<TARGET_FILE:${APP}> ${payload}
    DEPENDS ${APP}
    COMMENT "Embedding the application in ${NAME}"
    VERBATIM)
  if(payload MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "the build folder's path must not hold quotes, backslashes or line breaks")
  endif()
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${NAME}_payload.cpp)
  file(WRITE ${source} "// Generated: the application library's bytes (cmake/front.cmake).\n"
    "asm(\".section .rodata.ivlo_payload,\\\"a\\\",@progbits\\n\"\n"
    "    \".balign 4096\\n\"\n"
    "    \".globl ivlo_front_payload_begin\\n.hidden ivlo_front_payload_begin\\n\"\n"
    "    \"ivlo_front_payload_begin:\\n\"\n"
    "    \".incbin \\\"${payload}\\\"\\n\"\n"
    "    \".globl ivlo_front_payload_end\\n.hidden ivlo_front_payload_end\\n\"\n"
    "    \"ivlo_front_payload_end:\\n\"\n"
    "    \".previous\\n\");\n")
  set_source_files_properties(${source} PROPERTIES OBJECT_DEPENDS ${payload})

  add_executable(${NAME} ${CMAKE_SOURCE_DIR}/src/front.cpp ${source})
  target_include_directories(${NAME} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src)
  # Static parts are taken only as used; a shared library only when something of it is.
  target_link_options(${NAME} PRIVATE -Wl,--as-needed)
  target_link_libraries(${NAME} PRIVATE fw_session)
endfunction()
