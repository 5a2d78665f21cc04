# libFuzzer targets of the build (QV_FUZZ, clang).
#
#   qv_fuzz_target(<name> <source>... LINK <target>... INSTRUMENT <target>...
#                  [OPTIONS <compile option>...])
#       An executable built and linked with libFuzzer, ASan and UBSan, where a
#       sanitizer report of any kind ends the run; it links the LINK targets,
#       and the INSTRUMENT targets (the code under test) are compiled with the
#       same sanitizers and coverage, once however many fuzz targets name them.
#       OPTIONS are further compile options of the fuzz target's own sources.
#       The target `fuzzers` builds every one.

add_custom_target(fuzzers)

# UBSan's function-type check stays off: clang 14 cannot emit its prologue
# data for a coroutine's split parts ("Cannot represent a difference across
# sections"), and the code under test holds coroutines throughout.
set(QV_FUZZ_FLAGS -fsanitize=fuzzer,address,undefined -fno-sanitize=function -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
set(QV_FUZZ_LIBRARY_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
    -fno-sanitize-recover=all -fno-omit-frame-pointer)

function(qv_fuzz_target name)
  cmake_parse_arguments(PARSE_ARGV 1 F "" "" "LINK;INSTRUMENT;OPTIONS")
  add_executable(${name} ${F_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} ${F_LINK})
  target_compile_options(${name} PRIVATE ${QV_FUZZ_FLAGS} ${F_OPTIONS})
  target_link_options(${name} PRIVATE ${QV_FUZZ_FLAGS})
  foreach(lib ${F_INSTRUMENT})
    get_target_property(opts ${lib} COMPILE_OPTIONS)
    if(NOT opts MATCHES "fuzzer-no-link")
      target_compile_options(${lib} PRIVATE ${QV_FUZZ_LIBRARY_FLAGS})
    endif()
  endforeach()
  add_dependencies(fuzzers ${name})
endfunction()
