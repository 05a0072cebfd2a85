#pragma once
// The one table of formats: extensions, the name messages use, and the loader constructor. A
// reader left out of the build (a CMake option, or a missing library) leaves its factory null,
// which is what makes the availability flags real. Routing, the availability list and the CLI
// all read this table.
#include <memory>
#include <string>
#include <vector>

#include "formats/base_loader.h"
#include "formats/format_sniff.h"

namespace lumenfield {

using LoaderFactory = std::unique_ptr<BaseLoader> (*)(const std::string& file_path);
// Whether a file's content is this format's (magic bytes, and for TIFF-based formats the tags
// that tell them apart).
using ContentTest = bool (*)(const sniff::FileHead& head);

struct FormatEntry {
    // Short name in messages ("SVS", "CZI", ...).
    std::string name;
    // Lower-case extensions with their dot; the table's order is the order users see.
    std::vector<std::string> extensions;
    // Null when the reader is not part of this build.
    LoaderFactory factory = nullptr;
    // The name a person knows the format by ("Aperio SVS"), for notes and the open dialog.
    std::string long_name;
    ContentTest content_test = nullptr;
};

// Every supported format, in the order ".svs", ".czi", ".nd2", ".tif", ".tiff", ".dcm", ".dicom".
const std::vector<FormatEntry>& format_table();

}  // namespace lumenfield
