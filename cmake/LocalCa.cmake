# The trusted roots that the client embeds, and in the local flavour the CA chain that they come
# from. A deployment passes KELVO_ROOT_CA and nothing is generated; otherwise a root CA, an
# intermediate CA issued by it and a server certificate for 127.0.0.1 and localhost are made once
# per build tree with the openssl command, so the devserver and the tests can serve a chain that
# the client trusts.
#
# Sets:
#   KELVO_ROOT_CA_BUNDLE  the PEM file embedded as tovikroot.crt (and snakeoilca.crt)
#   KELVO_LOCAL_CA_DIR    the generated chain's folder, empty in a deployment build:
#                           root.crt root.key                  the root CA
#                           intermediate.crt intermediate.key  CA:TRUE, pathlen:0, issued by the root
#                           server.crt server.key              127.0.0.1, ::1, localhost
#                           server-chain.crt                   server.crt then intermediate.crt
#                           roots.pem                          intermediate.crt then root.crt
#   KELVO_AUTH_CA         (as a normal variable shadowing the cache) the generated root when the
#                         cache leaves it empty in the local flavour

if(NOT KELVO_ROOT_CA STREQUAL "")
  if(NOT EXISTS "${KELVO_ROOT_CA}")
    message(FATAL_ERROR "KELVO_ROOT_CA names a file that does not exist: ${KELVO_ROOT_CA}")
  endif()
  set(KELVO_ROOT_CA_BUNDLE "${KELVO_ROOT_CA}")
  set(KELVO_LOCAL_CA_DIR "")
  return()
endif()

set(KELVO_LOCAL_CA_DIR "${CMAKE_BINARY_DIR}/local-ca")
set(KELVO_ROOT_CA_BUNDLE "${KELVO_LOCAL_CA_DIR}/roots.pem")
if(KELVO_AUTH_CA STREQUAL "")
  set(KELVO_AUTH_CA "${KELVO_LOCAL_CA_DIR}/root.crt")
endif()

# roots.pem is written last, so its presence means the whole chain is there.
if(EXISTS "${KELVO_ROOT_CA_BUNDLE}")
  return()
endif()

find_program(KELVO_OPENSSL openssl)
if(NOT KELVO_OPENSSL)
  message(FATAL_ERROR "The openssl command is missing; run scripts/setup to install it")
endif()

# Built in a scratch folder and renamed at the end, so an interrupted run leaves no half chain.
set(_ca_tmp "${KELVO_LOCAL_CA_DIR}.tmp")
file(REMOVE_RECURSE "${_ca_tmp}")
file(MAKE_DIRECTORY "${_ca_tmp}")

# Our own configuration, so the host's openssl.cnf cannot add or change extensions.
file(WRITE "${_ca_tmp}/openssl.cnf" [=[
[req]
distinguished_name = dn
prompt = no

[dn]
CN = unused

[root_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[intermediate_ext]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always

[server_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, IP:::1, DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
]=])

function(_kelvo_openssl)
  execute_process(COMMAND ${KELVO_OPENSSL} ${ARGN}
                  WORKING_DIRECTORY "${_ca_tmp}"
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGN} failed (${result}):\n${output}")
  endif()
endfunction()

# _kelvo_issue(NAME SUBJECT ISSUER EXTENSIONS): NAME.key and NAME.crt, signed by ISSUER.crt/.key.
function(_kelvo_issue name subject issuer extensions)
  _kelvo_openssl(genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out ${name}.key)
  _kelvo_openssl(req -config openssl.cnf -new -key ${name}.key -subj ${subject} -out ${name}.csr)
  # No serial file: openssl then picks a random serial number.
  _kelvo_openssl(x509 -req -in ${name}.csr -CA ${issuer}.crt -CAkey ${issuer}.key -days 3650
                 -sha256 -extfile openssl.cnf -extensions ${extensions} -out ${name}.crt)
  file(REMOVE "${_ca_tmp}/${name}.csr")
endfunction()

message(STATUS "Generating the local CA chain in ${KELVO_LOCAL_CA_DIR}")
_kelvo_openssl(genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out root.key)
_kelvo_openssl(req -config openssl.cnf -new -x509 -key root.key -days 3650 -sha256
               -subj "/O=Kelvo local/CN=Kelvo Local Root CA" -extensions root_ext -out root.crt)
_kelvo_issue(intermediate "/O=Kelvo local/CN=Kelvo Local Intermediate CA" root intermediate_ext)
_kelvo_issue(server "/O=Kelvo local/CN=localhost" intermediate server_ext)

file(READ "${_ca_tmp}/root.crt" _ca_root)
file(READ "${_ca_tmp}/intermediate.crt" _ca_intermediate)
file(READ "${_ca_tmp}/server.crt" _ca_server)
file(WRITE "${_ca_tmp}/server-chain.crt" "${_ca_server}${_ca_intermediate}")
# Only the first block is trusted by the client: the intermediate must stand first.
file(WRITE "${_ca_tmp}/roots.pem" "${_ca_intermediate}${_ca_root}")

file(REMOVE_RECURSE "${KELVO_LOCAL_CA_DIR}")
file(RENAME "${_ca_tmp}" "${KELVO_LOCAL_CA_DIR}")
