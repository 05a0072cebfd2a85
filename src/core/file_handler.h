#pragma once
// Format routing: file name extension -> loader class.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formats/base_loader.h"

namespace lumenfield {

// The seven supported extensions, in the order messages, filters and lists show them.
inline const std::vector<std::string> SUPPORTED_EXTENSIONS = {".svs", ".czi", ".nd2", ".tif",
                                                              ".tiff", ".dcm", ".dicom"};

// Whether each optional reader is part of this build; fixed at first use.
bool CZI_AVAILABLE();
bool ND2_AVAILABLE();
bool DICOM_AVAILABLE();

std::optional<std::string> detect_format(const std::string& file_path);
bool is_supported_format(const std::string& file_path);
std::vector<std::string> get_supported_extensions();
// Extension -> availability, in the order of SUPPORTED_EXTENSIONS.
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
