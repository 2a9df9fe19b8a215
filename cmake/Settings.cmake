# Build-time settings of a deployment. The defaults are the local flavour: every one of them
# points at the bundled devserver on 127.0.0.1, so a fresh checkout runs end to end offline.
# A deployment passes its own values with -D, e.g. -DKELVO_AUTH_HOST=auth.example.net.

set(KELVO_AUTH_HOST "127.0.0.1:4444" CACHE STRING "host[:port] of the account API")
set(KELVO_APP_TOKEN "kelvo-local-app-token-24" CACHE STRING "application token of the account API (24 characters)")
set(KELVO_SIGN_SALT "kelvo-salt12" CACHE STRING "salt that signs account API URLs (12 characters)")
set(KELVO_SERVER_HOST "127.0.0.1" CACHE STRING "default tunnel server host (port 4443)")
set(KELVO_WEB_SITE "127.0.0.1:4444" CACHE STRING "web-site address shown to users")
set(KELVO_ROOT_CA "" CACHE FILEPATH "PEM bundle of the tunnel server's trusted roots (empty: the generated local CA)")
set(KELVO_AUTH_CA "" CACHE FILEPATH "extra CA file for the account API's HTTPS check (empty: the generated root in the local flavour, else the host store only)")

string(LENGTH "${KELVO_APP_TOKEN}" _kelvo_len)
if(NOT _kelvo_len EQUAL 24)
  message(FATAL_ERROR "KELVO_APP_TOKEN must be 24 characters, got ${_kelvo_len}")
endif()
string(LENGTH "${KELVO_SIGN_SALT}" _kelvo_len)
if(NOT _kelvo_len EQUAL 12)
  message(FATAL_ERROR "KELVO_SIGN_SALT must be 12 characters, got ${_kelvo_len}")
endif()
foreach(_kelvo_var KELVO_AUTH_HOST KELVO_SERVER_HOST KELVO_WEB_SITE)
  if("${${_kelvo_var}}" STREQUAL "")
    message(FATAL_ERROR "${_kelvo_var} must not be empty")
  endif()
  if("${${_kelvo_var}}" MATCHES "[\"\\\\]")
    message(FATAL_ERROR "${_kelvo_var} must not contain quotes or backslashes")
  endif()
endforeach()

# The architecture the binary is built for, in the short naming the tunnel server expects.
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" _kelvo_cpu)
if(_kelvo_cpu MATCHES "^(x86_64|amd64)$")
  set(KELVO_ARCH "amd64")
elseif(_kelvo_cpu MATCHES "^(i[3-6]86|x86)$")
  set(KELVO_ARCH "386")
elseif(_kelvo_cpu MATCHES "^(aarch64|arm64)$")
  set(KELVO_ARCH "arm64")
elseif(_kelvo_cpu MATCHES "^arm")
  set(KELVO_ARCH "arm")
elseif(_kelvo_cpu MATCHES "^(mipsel|mipsle)$")
  set(KELVO_ARCH "mipsle")
elseif(_kelvo_cpu MATCHES "^mips$")
  set(KELVO_ARCH "mips")
else()
  set(KELVO_ARCH "${_kelvo_cpu}")
endif()

# What captured HTTP transactions may hold at once, in bytes, unless config.ini's capture_memory
# says otherwise: a router has little memory to spare.
if(KELVO_ARCH MATCHES "^mips")
  set(_kelvo_budget 16777216)
else()
  set(_kelvo_budget 67108864)
endif()
set(KELVO_CAPTURE_BUDGET "${_kelvo_budget}" CACHE STRING "default capture memory in bytes (16 MiB on mips, else 64 MiB)")
if(NOT KELVO_CAPTURE_BUDGET MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "KELVO_CAPTURE_BUDGET must be a positive number of bytes, got ${KELVO_CAPTURE_BUDGET}")
endif()

# The embedded trusted roots; in the local flavour also the CA chain the devserver serves.
include(${CMAKE_CURRENT_LIST_DIR}/LocalCa.cmake)
foreach(_kelvo_var KELVO_LOCAL_CA_DIR KELVO_AUTH_CA)
  if("${${_kelvo_var}}" MATCHES "[\"\\\\]")
    message(FATAL_ERROR "${_kelvo_var} must not contain quotes or backslashes: ${${_kelvo_var}}")
  endif()
endforeach()

set(KELVO_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.hpp.in
               ${KELVO_GENERATED_DIR}/kelvo/build_settings.hpp @ONLY)
