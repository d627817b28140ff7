# Enciphered resources: a build tool turns resource files into a C++ source holding their
# enciphered blocks and the key (see cmake/ResourceTool.cpp and host/core/ResourceTable.h).
# The key is a build setting; change it per build with -DKESTRION_RESOURCE_KEY=<64 hex digits>.
# The library carries the key beside the blocks it deciphers, so enciphering only keeps resources
# from being read or altered casually: never put a secret into a resource.
set(KESTRION_RESOURCE_KEY "6b657374726f6e2d7265736f75726365732d6275696c642d6b65792d30303031"
    CACHE STRING "32-byte key (64 hexadecimal digits) with which resources are enciphered")
if(NOT KESTRION_RESOURCE_KEY MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "KESTRION_RESOURCE_KEY must consist of hexadecimal digits")
endif()
string(LENGTH "${KESTRION_RESOURCE_KEY}" _key_length)
if(NOT _key_length EQUAL 64)
  message(FATAL_ERROR "KESTRION_RESOURCE_KEY must be 64 hexadecimal digits (32 bytes)")
endif()

# The tool runs during the build, so it is built without sanitizers.
add_executable(kestrion_resource_tool ${CMAKE_SOURCE_DIR}/cmake/ResourceTool.cpp ${CMAKE_SOURCE_DIR}/host/core/Cryptography.cpp)
target_include_directories(kestrion_resource_tool PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(kestrion_resource_tool PRIVATE PkgConfig::SODIUM PkgConfig::ZSTD)
target_compile_options(kestrion_resource_tool PRIVATE -fno-sanitize=all)
target_link_options(kestrion_resource_tool PRIVATE -fno-sanitize=all)
set_target_properties(kestrion_resource_tool PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)

# kestrion_add_resources(TARGET FUNCTION ROOT [CHUNK bytes] [ZSTD]): every file below ROOT becomes a
# resource named by its relative path (compressed before it is enciphered with ZSTD); the generated
# source defines
# `const Kestrion::Resource::Table& FUNCTION()` and is compiled into TARGET.
function(kestrion_add_resources target function root)
  cmake_parse_arguments(ARG "ZSTD" "CHUNK" "" ${ARGN})
  if(NOT ARG_CHUNK)
    set(ARG_CHUNK 0)
  endif()
  set(_compress)
  if(ARG_ZSTD)
    set(_compress --zstd)
  endif()
  file(GLOB_RECURSE _files CONFIGURE_DEPENDS ${root}/*)
  list(SORT _files)
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/${function}.cpp)
  add_custom_command(OUTPUT ${_out}
    COMMAND kestrion_resource_tool --key ${KESTRION_RESOURCE_KEY} --function ${function} --output ${_out}
            --chunk ${ARG_CHUNK} ${_compress} --root ${root} ${_files}
    DEPENDS kestrion_resource_tool ${_files}
    COMMENT "Enciphering resources for ${function}" VERBATIM)
  target_sources(${target} PRIVATE ${_out})
endfunction()
