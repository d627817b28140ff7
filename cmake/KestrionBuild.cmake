# Warnings, sanitizers and a helper that builds one library from every source of a folder.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Depend mode: on a miss the compiler cache takes the list of headers from the dependency file
  # that the compiler writes anyway, instead of running the preprocessor over the batch first (a
  # third to half a second per batch of a cold build). Hits are the same as in its default mode.
  set(CMAKE_C_COMPILER_LAUNCHER env CCACHE_DEPEND=1 ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER env CCACHE_DEPEND=1 ${CCACHE_PROGRAM})
endif()

add_library(kestrion_warnings INTERFACE)
target_compile_options(kestrion_warnings INTERFACE -Wall -Wextra -Wno-unused-parameter)

# AddressSanitizer catches every bad memory access. Of UBSan we keep the checks on values, which
# numeric code gets wrong and ASan cannot see: integer overflow and division, shifts, float-to-integer
# conversion out of range (NaN geometry into pixel indices), invalid bool and enum loads, missing
# returns. The pointer checks (null, alignment, pointer-overflow, object-size, bounds) instrument every
# access a second time after ASan and doubled the code generation of template-heavy files, and the
# vptr check (dynamic type of every polymorphic call) cost a third of the expression tests while the
# code has no unchecked downcasts for it to find.
set(KESTRION_UBSAN_CHECKS
    signed-integer-overflow,integer-divide-by-zero,shift,float-cast-overflow,bool,enum,return,unreachable,vla-bound,builtin,nonnull-attribute,returns-nonnull-attribute)
# ASan's use-after-scope check (a stack object reached after its block ended) poisons and unpoisons
# every local whose address escapes at each scope's entry and exit: under GCC it is a fifth of the
# libraries' code generation and a fifteenth of the tests'. The test build leaves it to the fuzz
# preset, which keeps it; every other ASan check stays.
option(KESTRION_SANITIZE_SCOPES "With KESTRION_SANITIZE, also ASan's use-after-scope check" ON)
if(KESTRION_SANITIZE)
  add_compile_options(-fsanitize=address,${KESTRION_UBSAN_CHECKS} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  if(NOT KESTRION_SANITIZE_SCOPES)
    add_compile_options(-fno-sanitize-address-use-after-scope)
  endif()
  # GCC instruments every function with addressable locals for ASan's use-after-return check
  # (frames moved to the heap), which its run time leaves off unless ASAN_OPTIONS asks for
  # detect_stack_use_after_return: code that never runs, 5 to 8 % of a library batch's machine
  # code (its compile time changed less than the measurements scattered).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(--param=asan-use-after-return=0)
  endif()
  add_link_options(-fsanitize=address,undefined)
endif()
# The sanitized programs carry debug info and tens of megabytes of instrumented code: lld links them
# several times faster than the default linker, which counts on every rebuild, cached or not.
set(KESTRION_LINKER "" CACHE STRING "Linker passed as -fuse-ld= (e.g. lld); empty keeps the compiler's default")
if(KESTRION_LINKER)
  add_link_options(-fuse-ld=${KESTRION_LINKER})
endif()
# A shared library calls its own copies of the inline and template functions it compiled. By
# default a call the optimiser left out of line goes through the PLT to the copy the process found
# first, the executable's: in the tests that was the test program's unoptimised copy (Eigen's
# small-matrix operators, image accessors), and the libraries' loops ran at -O0 speed (the grid
# correction tests took twice as long). Only functions bind locally: data, and so function-local
# statics, keep one definition per process.
foreach(_kind SHARED MODULE)
  string(APPEND CMAKE_${_kind}_LINKER_FLAGS " -Wl,-Bsymbolic-functions")
endforeach()
# Coverage feedback for libFuzzer in every library a fuzz target reaches; only the fuzz programs
# link the fuzzer's own main.
if(KESTRION_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# kestrion_folder_library(NAME FOLDER [DEPS ...]): a shared library of every .cpp in FOLDER.
function(kestrion_folder_library name folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  add_library(${name} SHARED ${_srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE kestrion_warnings)
  set_target_properties(${name} PROPERTIES BUILD_RPATH "$ORIGIN")
  if(KESTRION_UNITY_LIBRARIES)
    kestrion_batch_sources(${name} ${KESTRION_LIBRARY_BATCH} APART_LOCAL_NAMES)
  endif()
endfunction()
