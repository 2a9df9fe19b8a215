# The fuzzing build (-DKELVO_FUZZ=ON, a build tree of its own): all code is built with
# AddressSanitizer + UndefinedBehaviorSanitizer and coverage instrumentation, and the fuzz
# targets link libFuzzer from Debian's libclang-rt-14-dev.
#
# With clang the usual -fsanitize=fuzzer is used. With GCC (the project's compiler) the code is
# instrumented with -fsanitize-coverage=trace-pc,trace-cmp and fuzz/coverage_shim.cpp turns the
# trace-pc calls into counters that clang 14's libFuzzer reads.

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  set(KELVO_FUZZ_ENGINE "")
  set(KELVO_FUZZ_LINK -fsanitize=fuzzer)
  set(KELVO_FUZZ_SHIM "")
elseif(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  file(GLOB _kelvo_fuzzer_candidates
       /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-${CMAKE_SYSTEM_PROCESSOR}.a)
  if(NOT _kelvo_fuzzer_candidates)
    message(FATAL_ERROR "KELVO_FUZZ: libFuzzer not found; run scripts/setup --fuzz")
  endif()
  list(GET _kelvo_fuzzer_candidates 0 KELVO_LIBFUZZER)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fsanitize-coverage=trace-pc,trace-cmp -fno-omit-frame-pointer
                      # The sanitizers at -O2 make GCC 12 see uninitialized optionals in Beast.
                      -Wno-maybe-uninitialized)
  add_link_options(-fsanitize=address,undefined)
  # The engine goes last on the line, after everything that calls its hooks.
  set(KELVO_FUZZ_ENGINE ${KELVO_LIBFUZZER})
  set(KELVO_FUZZ_LINK -Wl,--wrap=__sanitizer_cov_trace_pc)
  set(KELVO_FUZZ_SHIM ${CMAKE_SOURCE_DIR}/fuzz/coverage_shim.cpp)
else()
  message(FATAL_ERROR "KELVO_FUZZ needs clang or GCC, not ${CMAKE_CXX_COMPILER_ID}")
endif()
