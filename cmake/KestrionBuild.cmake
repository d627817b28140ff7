# Warnings, sanitizers and a helper that builds one library from every source of a folder.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_library(kestrion_warnings INTERFACE)
target_compile_options(kestrion_warnings INTERFACE -Wall -Wextra -Wno-unused-parameter)

if(KESTRION_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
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
endfunction()
