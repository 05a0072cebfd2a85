#pragma once
// Format routing: file name extension -> loader class, all read from the format table
// (formats/loader_factories.h).
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formats/base_loader.h"
#include "formats/loader_factories.h"

namespace lumenfield {

// Whether each optional reader is part of this build; fixed at first use.
bool CZI_AVAILABLE();
bool ND2_AVAILABLE();
bool DICOM_AVAILABLE();

// The table row of an extension (".TIF" finds TIFF); null for an extension outside the table.
const FormatEntry* find_format(const std::string& extension);
// Whether a row's reader is in this build (or a test pretends so).
bool is_format_available(const FormatEntry& format);

std::optional<std::string> detect_format(const std::string& file_path);

// Which reader opens a file. Its content decides when it names a format (magic bytes, and the
// tags that set SVS apart from other TIFF); the extension's own reader is asked first, so a file
// whose name is right costs one content test. When the content names no format, the extension's
// reader opens it and reports what is wrong with it. `note` says when the content overruled the
// name ("Opened as Aperio SVS (the file is named .tif)"); null `format`: neither is known.
struct FormatRoute {
    const FormatEntry* format = nullptr;
    std::string note;
};
FormatRoute route_file(const std::string& file_path);
// Whether a file the folder list shows is one the program opens: a known extension, or no
// extension and a known content (DICOM files exported from an archive usually have none).
bool is_supported_file(const std::string& file_path);
bool is_supported_format(const std::string& file_path);
std::vector<std::string> get_supported_extensions();
// Extension -> availability, in the order of get_supported_extensions().
std::vector<std::pair<std::string, bool>> get_available_formats_info();
// Whether the extension (".nd2", ...) is known but its reader is absent from this build.
bool is_reader_missing(const std::string& extension);

// A new, unopened loader of the right class. Throws FileNotFoundError, UnsupportedFormatError
// or ImageLoadError with the documented messages.
std::unique_ptr<BaseLoader> create_loader(const std::string& file_path);

namespace testing_seam {
// Pretends a reader ("czi", "nd2", "dicom", "svs") is present or absent; nullopt restores the
// build's own answer. For tests of the missing-reader paths in a full build.
void override_reader_available(const std::string& reader, std::optional<bool> available);
}  // namespace testing_seam

}  // namespace lumenfield
