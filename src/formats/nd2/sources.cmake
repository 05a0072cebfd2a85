# The ND2 reader: our own, memory-mapped, with zlib for compressed frames and metadata.
target_sources(lumenfield_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/nd2_variant.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nd2_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nd2_loader.cpp)
target_link_libraries(lumenfield_core PRIVATE ZLIB::ZLIB)
target_compile_definitions(lumenfield_core PRIVATE LUMENFIELD_HAVE_ND2)
