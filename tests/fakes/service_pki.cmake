# The test authority of the services' fakes: DIR/ca.pem (CA:TRUE), and
# DIR/leaf.pem + DIR/leaf.key issued by it for the fake hosts.
#
#   cmake -DDIR=<folder> -P service_pki.cmake      a fresh set in <folder>
#   include(service_pki.cmake)                     at configure time of a test build:
#       made once in the folder of IVLO_SERVICE_TEST_CA, when that setting is set
#
# Made with openssl. The authority's key is thrown away once the leaf is signed,
# so nothing else can ever be issued by it.

function(ivlo_openssl)
  execute_process(COMMAND ${IVLO_OPENSSL} ${ARGN} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "making the service fakes' authority failed (openssl ${ARGN}): ${err}")
  endif()
endfunction()

function(ivlo_make_service_pki dir)
  find_program(IVLO_OPENSSL openssl REQUIRED)
  file(MAKE_DIRECTORY "${dir}")
  set(work "${dir}/.work")
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${work}")
  file(WRITE "${work}/leaf.ext"
    "basicConstraints=critical,CA:FALSE\n"
    "keyUsage=critical,digitalSignature,keyEncipherment\n"
    "extendedKeyUsage=serverAuth\n"
    "subjectAltName=DNS:substack.com,DNS:*.substack.com,DNS:*.ann.substack.com,DNS:www.instagram.com,DNS:instagram.com,DNS:x.com,DNS:accounts.provider.test\n")
  ivlo_openssl(genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ${work}/ca.key)
  ivlo_openssl(req -x509 -new -key ${work}/ca.key -sha256 -days 3650 -subj "/CN=Ivlo service fakes test authority"
               -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
               -out ${work}/ca.pem)
  ivlo_openssl(genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ${work}/leaf.key)
  ivlo_openssl(req -new -key ${work}/leaf.key -subj "/CN=substack.com" -out ${work}/leaf.csr)
  ivlo_openssl(x509 -req -in ${work}/leaf.csr -CA ${work}/ca.pem -CAkey ${work}/ca.key -days 825 -sha256
               -extfile ${work}/leaf.ext -out ${work}/leaf.pem)
  foreach(f ca.pem leaf.pem leaf.key)
    file(RENAME "${work}/${f}" "${dir}/${f}")
  endforeach()
  file(REMOVE_RECURSE "${work}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  if(NOT DIR)
    message(FATAL_ERROR "usage: cmake -DDIR=<folder> -P service_pki.cmake")
  endif()
  ivlo_make_service_pki("${DIR}")
elseif(IVLO_SERVICE_TEST_CA)
  # For the tests of this build that start the fakes:
  #   node service_fakes.mjs --port ${IVLO_SERVICE_FAKES_PORT} --pki ${IVLO_SERVICE_PKI_DIR}
  if(NOT IVLO_SERVICE_PROXY MATCHES ":([0-9]+)$")
    message(FATAL_ERROR "IVLO_SERVICE_TEST_CA needs IVLO_SERVICE_PROXY (the fakes' port) as well")
  endif()
  set(IVLO_SERVICE_FAKES_PORT ${CMAKE_MATCH_1})
  get_filename_component(ivlo_pki_dir "${IVLO_SERVICE_TEST_CA}" DIRECTORY)
  set(IVLO_SERVICE_PKI_DIR "${ivlo_pki_dir}")
  get_filename_component(ivlo_pki_name "${IVLO_SERVICE_TEST_CA}" NAME)
  if(NOT ivlo_pki_name STREQUAL "ca.pem")
    message(FATAL_ERROR "IVLO_SERVICE_TEST_CA must name a file ca.pem (its folder holds the fakes' leaf too)")
  endif()
  if(NOT EXISTS "${ivlo_pki_dir}/ca.pem" OR NOT EXISTS "${ivlo_pki_dir}/leaf.pem" OR NOT EXISTS "${ivlo_pki_dir}/leaf.key")
    ivlo_make_service_pki("${ivlo_pki_dir}")
    message(STATUS "Made the service fakes' test authority in ${ivlo_pki_dir}")
  endif()
endif()
