# DICOM reader: our own bounded data-set reader and frame decoders, with GDCM supplying UID
# names and the JPEG lossless / 12-bit JPEG / JPEG-LS codecs.
if(NOT GDCM_FOUND OR NOT TARGET gdcmMSFF)
  message(STATUS "GDCM's gdcmMSFF target is missing: building without the DICOM reader")
  return()
endif()

target_sources(lumenfield_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/dicom_dataset.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dicom_frames.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dicom_loader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dicom_wsi.cpp)
# GDCM's headers are third-party code: include them as system headers so our warnings stay ours.
get_target_property(_lumenfield_gdcm_includes gdcmMSFF INTERFACE_INCLUDE_DIRECTORIES)
if(_lumenfield_gdcm_includes)
  target_include_directories(lumenfield_core SYSTEM PRIVATE ${_lumenfield_gdcm_includes})
endif()
target_link_libraries(lumenfield_core PRIVATE gdcmMSFF)
target_compile_definitions(lumenfield_core PRIVATE LUMENFIELD_HAVE_DICOM)
