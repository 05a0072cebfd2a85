#pragma once
// Constructors of the format loaders, for the routing layer. A reader left out of the build
// (a CMake option, or a missing library) leaves its factory null, which is what makes the
// availability flags real.
#include <memory>
#include <string>

#include "formats/base_loader.h"

namespace lumenfield {

using LoaderFactory = std::unique_ptr<BaseLoader> (*)(const std::string& file_path);

extern const LoaderFactory make_tiff_loader;
extern const LoaderFactory make_svs_loader;
extern const LoaderFactory make_czi_loader;
extern const LoaderFactory make_nd2_loader;
extern const LoaderFactory make_dicom_loader;

}  // namespace lumenfield
