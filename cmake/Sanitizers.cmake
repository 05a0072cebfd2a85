# LUMENFIELD_SANITIZE=ON builds everything with AddressSanitizer and UBSan.
option(LUMENFIELD_SANITIZE "Build with ASan and UBSan" OFF)
if(LUMENFIELD_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Fuzz builds (clang): every library gets coverage instrumentation and the sanitizers; the
# fuzz targets themselves link -fsanitize=fuzzer.
if(LUMENFIELD_BUILD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
