# cmake -DWEB=<apps/ui/website> -DSTAMP=<file> [-DOUT=<folder>] -P web_build.cmake
# Installs the web build's npm packages from the lock file when node_modules is
# missing or older than the lock, then runs the build into OUT (WEB/dist without it).
find_program(NPM npm REQUIRED)
set(lock ${WEB}/package-lock.json)
# npm writes node_modules/.package-lock.json on every install.
set(installed ${WEB}/node_modules/.package-lock.json)
if(NOT EXISTS ${installed} OR ${lock} IS_NEWER_THAN ${installed})
  message(STATUS "web build: installing npm packages from the lock file")
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund --prefer-offline
    WORKING_DIRECTORY ${WEB} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "web build: npm ci failed (${rc})")
  endif()
endif()
# The service addresses of this build reach the pages as their VITE_IVLO_* settings.
set(settings API_BASE_URL AI_BASE_URL COLLAB_BASE_URL BILLING_BASE_URL REALTIME_BASE_URL)
set(page_names VITE_IVLO_API_BASE_URL VITE_IVLO_AI_BASE_URL VITE_IVLO_COLLAB_URL VITE_IVLO_BILLING_ORIGIN
    VITE_IVLO_REALTIME_URL)
foreach(setting page_name IN ZIP_LISTS settings page_names)
  if(${setting})
    set(ENV{${page_name}} "${${setting}}")
  endif()
endforeach()
# Always this build's own id: an empty one clears whatever the environment held.
if(DEFINED REALTIME_APP_ID)
  set(ENV{VITE_IVLO_REALTIME_APP_ID} "${REALTIME_APP_ID}")
endif()
# Into the build folder's own output, so that two build folders never share one.
if(OUT)
  set(ENV{IVLO_WEB_OUT} "${OUT}")
endif()
execute_process(COMMAND ${NPM} run --silent build WORKING_DIRECTORY ${WEB} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "web build: npm run build failed (${rc})")
endif()
file(TOUCH ${STAMP})
