# DICOM reader: our own bounded data-set reader and frame decoders (uncompressed, RLE, lossless
# JPEG), with libjpeg for DCT JPEG, OpenJPEG for JPEG 2000, CharLS for JPEG-LS, and GDCM for the
# registry of UID names.
if(NOT GDCM_FOUND OR NOT TARGET gdcmMSFF)
  message(STATUS "GDCM's gdcmMSFF target is missing: building without the DICOM reader")
  return()
endif()

target_sources(lumenfield_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/dicom_dataset.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dicom_frames.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dicom_jpeg_lossless.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dicom_loader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dicom_wsi.cpp)
# GDCM's headers are third-party code: include them as system headers so our warnings stay ours.
get_target_property(_lumenfield_gdcm_includes gdcmMSFF INTERFACE_INCLUDE_DIRECTORIES)
if(_lumenfield_gdcm_includes)
  target_include_directories(lumenfield_core SYSTEM PRIVATE ${_lumenfield_gdcm_includes})
endif()
target_link_libraries(lumenfield_core PRIVATE gdcmMSFF)
target_compile_definitions(lumenfield_core PRIVATE LUMENFIELD_HAVE_DICOM)

find_package(charls CONFIG QUIET)
if(TARGET charls)
  target_link_libraries(lumenfield_core PRIVATE charls)
  target_compile_definitions(lumenfield_core PRIVATE LUMENFIELD_HAVE_CHARLS)
else()
  message(STATUS "CharLS not found: JPEG-LS frames of DICOM files will not be decoded")
endif()
