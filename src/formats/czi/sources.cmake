# The CZI reader: container, loader and the CZI-specific codecs. Included from src/core.
set(CZI_DIR ${CMAKE_CURRENT_LIST_DIR})
target_sources(lumenfield_core PRIVATE
  ${CZI_DIR}/czi_container.cpp
  ${CZI_DIR}/czi_loader.cpp
  ${CZI_DIR}/czi_metadata.cpp
  ${CZI_DIR}/czi_jxr.cpp
  ${CZI_DIR}/czi_zstd.cpp)
target_compile_definitions(lumenfield_core PRIVATE LUMENFIELD_HAVE_CZI)

# jxrlib: no CMake or pkg-config files; its headers want __ANSI__ and DISABLE_PERF_MEASUREMENT
# and define bare min/max macros, so only the JPEG XR glue sees them.
if(JXR_INCLUDE_DIR AND JXR_LIBRARY AND JXR_GLUE_LIBRARY)
  set_source_files_properties(${CZI_DIR}/czi_jxr.cpp PROPERTIES
    INCLUDE_DIRECTORIES ${JXR_INCLUDE_DIR}
    COMPILE_DEFINITIONS "__ANSI__;DISABLE_PERF_MEASUREMENT;LUMENFIELD_HAVE_JXR")
  target_link_libraries(lumenfield_core PRIVATE ${JXR_GLUE_LIBRARY} ${JXR_LIBRARY})
else()
  message(STATUS "jxrlib not found: CZI JPEG XR sub-blocks will not be readable")
endif()

# libzstd: "Zstd0"/"Zstd1" sub-blocks written by current ZEN versions.
if(ZSTD_FOUND)
  set_source_files_properties(${CZI_DIR}/czi_zstd.cpp PROPERTIES COMPILE_DEFINITIONS LUMENFIELD_HAVE_ZSTD)
  target_link_libraries(lumenfield_core PRIVATE PkgConfig::ZSTD)
else()
  message(STATUS "libzstd not found: CZI Zstandard sub-blocks will not be readable")
endif()
