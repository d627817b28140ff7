# The X-ray data repository "KestrionCTXRayData": 277 mass-attenuation tables and 23 tube spectra,
# made during the build by simulation/tools/XRayDataTool.cpp from xraylib's photon cross sections
# (docs/spectral-data.md), then enciphered like the shader sources. The build fails when xraylib
# does not resolve a material.
pkg_check_modules(XRL REQUIRED IMPORTED_TARGET libxrl)

add_executable(kestrion_xraydata_tool ${CMAKE_SOURCE_DIR}/simulation/tools/XRayDataTool.cpp)
target_link_libraries(kestrion_xraydata_tool PRIVATE PkgConfig::XRL)
target_compile_options(kestrion_xraydata_tool PRIVATE -fno-sanitize=all)
target_link_options(kestrion_xraydata_tool PRIVATE -fno-sanitize=all)
set_target_properties(kestrion_xraydata_tool PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)

set(_xray_folder ${CMAKE_BINARY_DIR}/xraydata)
set(_xray_stamp ${CMAKE_BINARY_DIR}/xraydata.stamp)
add_custom_command(OUTPUT ${_xray_stamp}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${_xray_folder}
  COMMAND kestrion_xraydata_tool ${_xray_folder}
  COMMAND ${CMAKE_COMMAND} -E touch ${_xray_stamp}
  DEPENDS kestrion_xraydata_tool
  COMMENT "Tabulating mass attenuation and tube spectra" VERBATIM)

set(_xray_source ${CMAKE_CURRENT_BINARY_DIR}/kestrionResources_KestrionCTXRayData.cpp)
add_custom_command(OUTPUT ${_xray_source}
  COMMAND kestrion_resource_tool --key ${KESTRION_RESOURCE_KEY} --function kestrionResources_KestrionCTXRayData
          --output ${_xray_source} --chunk 0 --root ${_xray_folder} ${_xray_folder}
  DEPENDS kestrion_resource_tool ${_xray_stamp}
  COMMENT "Enciphering the X-ray data repository" VERBATIM)
# Only bytes: optimising the arrays buys nothing and costs minutes under the sanitizers.
set_source_files_properties(${_xray_source} PROPERTIES COMPILE_OPTIONS "-O0;-g0;-fno-sanitize=all")
target_sources(KestrionCT PRIVATE ${_xray_source})
