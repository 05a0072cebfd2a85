# DICOM reader: our own bounded data-set reader and frame decoders (uncompressed, RLE, lossless
# JPEG), with libjpeg for DCT JPEG, OpenJPEG for JPEG 2000, CharLS for JPEG-LS, and GDCM's registry
# of UID names, copied into a table at build time (the program itself does not link GDCM).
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
target_compile_definitions(lumenfield_core PRIVATE LUMENFIELD_HAVE_DICOM)

# The UID name table: written by a small tool linked with GDCM, included by dicom_frames.cpp.
add_executable(lumenfield-dicom-uid-table ${CMAKE_CURRENT_LIST_DIR}/tools/uid_table_gen.cpp)
target_link_libraries(lumenfield-dicom-uid-table PRIVATE gdcmMSFF)
set(_lumenfield_uid_table_dir ${CMAKE_CURRENT_BINARY_DIR}/generated/dicom)
add_custom_command(
  OUTPUT ${_lumenfield_uid_table_dir}/dicom_uid_names.inc
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_lumenfield_uid_table_dir}
  COMMAND lumenfield-dicom-uid-table ${_lumenfield_uid_table_dir}/dicom_uid_names.inc
  DEPENDS lumenfield-dicom-uid-table
  COMMENT "Writing the DICOM UID name table from GDCM's registry"
  VERBATIM)
target_sources(lumenfield_core PRIVATE ${_lumenfield_uid_table_dir}/dicom_uid_names.inc)
target_include_directories(lumenfield_core PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)

find_package(charls CONFIG QUIET)
if(TARGET charls)
  target_link_libraries(lumenfield_core PRIVATE charls)
  target_compile_definitions(lumenfield_core PRIVATE LUMENFIELD_HAVE_CHARLS)
else()
  message(STATUS "CharLS not found: JPEG-LS frames of DICOM files will not be decoded")
endif()
