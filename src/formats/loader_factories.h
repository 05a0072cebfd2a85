#pragma once
// The one table of formats: extensions, the name messages use, and the loader constructor. A
// reader left out of the build (a CMake option, or a missing library) leaves its factory null,
// which is what makes the availability flags real. Routing, the availability list and the CLI
// all read this table.
#include <memory>
#include <string>
#include <vector>

#include "formats/base_loader.h"

namespace lumenfield {

using LoaderFactory = std::unique_ptr<BaseLoader> (*)(const std::string& file_path);

struct FormatEntry {
    // Short name in messages ("SVS", "CZI", ...).
    std::string name;
    // Lower-case extensions with their dot; the table's order is the order users see.
    std::vector<std::string> extensions;
    // Null when the reader is not part of this build.
    LoaderFactory factory = nullptr;
};

// Every supported format, in the order ".svs", ".czi", ".nd2", ".tif", ".tiff", ".dcm", ".dicom".
const std::vector<FormatEntry>& format_table();

}  // namespace lumenfield
