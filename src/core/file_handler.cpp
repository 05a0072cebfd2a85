#include "core/file_handler.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "core/errors.h"
#include "formats/loader_factories.h"

namespace fs = std::filesystem;

namespace lumenfield {

namespace {

struct Availability {
    bool svs = false, czi = false, nd2 = false, dicom = false, tiff = false;
};

std::optional<bool> g_override_svs, g_override_czi, g_override_nd2, g_override_dicom;

const Availability& build_availability() {
    // Fixed once: a reader is available when its loader was compiled into this build.
    static const Availability a = [] {
        Availability r;
        r.tiff = make_tiff_loader != nullptr;
        r.svs = make_svs_loader != nullptr;
        r.czi = make_czi_loader != nullptr;
        r.nd2 = make_nd2_loader != nullptr;
        r.dicom = make_dicom_loader != nullptr;
        return r;
    }();
    return a;
}

bool available(const std::optional<bool>& override_value, bool built) {
    return override_value.value_or(built);
}

bool svs_available() { return available(g_override_svs, build_availability().svs); }

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
    return s;
}

// The last suffix of the last path component, as written ("" when there is none).
std::string own_suffix(const std::string& file_path) {
    std::string name = file_path;
    auto slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name = name.substr(slash + 1);
    auto dot = name.find_last_of('.');
    // A leading dot alone (".hidden") is not a suffix, as in Python's pathlib.
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
    return name.substr(dot);
}

std::string joined_extensions() {
    std::string s;
    for (const auto& e : SUPPORTED_EXTENSIONS) s += (s.empty() ? "" : ", ") + e;
    return s;
}

}  // namespace

bool CZI_AVAILABLE() { return available(g_override_czi, build_availability().czi); }
bool ND2_AVAILABLE() { return available(g_override_nd2, build_availability().nd2); }
bool DICOM_AVAILABLE() { return available(g_override_dicom, build_availability().dicom); }

std::optional<std::string> detect_format(const std::string& file_path) {
    std::string ext = lower(own_suffix(file_path));
    if (std::find(SUPPORTED_EXTENSIONS.begin(), SUPPORTED_EXTENSIONS.end(), ext) == SUPPORTED_EXTENSIONS.end())
        return std::nullopt;
    return ext;
}

bool is_supported_format(const std::string& file_path) { return detect_format(file_path).has_value(); }

std::vector<std::string> get_supported_extensions() { return SUPPORTED_EXTENSIONS; }

std::vector<std::pair<std::string, bool>> get_available_formats_info() {
    return {{".svs", true},
            {".czi", CZI_AVAILABLE()},
            {".nd2", ND2_AVAILABLE()},
            {".tif", true},
            {".tiff", true},
            {".dcm", DICOM_AVAILABLE()},
            {".dicom", DICOM_AVAILABLE()}};
}

bool is_reader_missing(const std::string& extension) {
    const std::string e = lower(extension);
    if (e == ".czi") return !CZI_AVAILABLE();
    if (e == ".nd2") return !ND2_AVAILABLE();
    if (e == ".dcm" || e == ".dicom") return !DICOM_AVAILABLE();
    if (e == ".svs") return !svs_available();
    return false;
}

std::unique_ptr<BaseLoader> create_loader(const std::string& file_path) {
    std::string normalised;
    try {
        if (file_path.empty()) throw std::runtime_error("empty path");
        normalised = fs::path(file_path).lexically_normal().string();
        // lexically_normal keeps a trailing separator ("dir/"); drop it like os.path.normpath.
        while (normalised.size() > 1 && (normalised.back() == '/' || normalised.back() == '\\'))
            normalised.pop_back();
    } catch (const std::exception&) {
        throw FileNotFoundError("Invalid file path: " + file_path);
    }

    std::error_code ec;
    auto status = fs::status(normalised, ec);
    if (ec || !fs::exists(status)) throw FileNotFoundError("File not found: " + file_path);
    if (!fs::is_regular_file(status)) throw FileNotFoundError("Path is not a file: " + file_path);

    auto ext = detect_format(normalised);
    if (!ext) {
        throw UnsupportedFormatError("Unsupported file format: " + own_suffix(normalised) +
                                     "\nSupported formats: " + joined_extensions());
    }

    auto missing = [](const std::string& name) {
        return UnsupportedFormatError(name + " files need the " + name +
                                      " reader component, which this build of Lumenfield lacks.");
    };
    LoaderFactory factory = nullptr;
    if (*ext == ".svs") {
        if (!svs_available()) throw missing("SVS");
        factory = make_svs_loader;
    } else if (*ext == ".czi") {
        if (!CZI_AVAILABLE()) throw missing("CZI");
        factory = make_czi_loader;
    } else if (*ext == ".nd2") {
        if (!ND2_AVAILABLE()) throw missing("ND2");
        factory = make_nd2_loader;
    } else if (*ext == ".dcm" || *ext == ".dicom") {
        if (!DICOM_AVAILABLE()) throw missing("DICOM");
        factory = make_dicom_loader;
    } else {
        factory = make_tiff_loader;
    }
    // An override can claim a reader that was not compiled in; there is nothing to construct.
    if (!factory) throw ImageLoadError("Failed to create loader for file: no loader in this build");
    try {
        return factory(normalised);
    } catch (const std::exception& e) {
        throw ImageLoadError(std::string("Failed to create loader for file: ") + e.what());
    }
}

namespace testing_seam {
void override_reader_available(const std::string& reader, std::optional<bool> value) {
    if (reader == "svs") g_override_svs = value;
    else if (reader == "czi") g_override_czi = value;
    else if (reader == "nd2") g_override_nd2 = value;
    else if (reader == "dicom") g_override_dicom = value;
}
}  // namespace testing_seam

}  // namespace lumenfield
