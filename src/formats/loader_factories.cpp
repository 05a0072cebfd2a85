// The format table: ties each compiled-in loader to the routing layer. CMake defines LUMENFIELD_HAVE_<FORMAT> for
// every reader it builds.
#include "formats/loader_factories.h"

#ifdef LUMENFIELD_HAVE_TIFF
#include "formats/tiff/tiff_loader.h"
#endif
#ifdef LUMENFIELD_HAVE_SVS
#include "formats/svs_loader.h"
#endif
#ifdef LUMENFIELD_HAVE_CZI
#include "formats/czi/czi_loader.h"
#endif
#ifdef LUMENFIELD_HAVE_ND2
#include "formats/nd2/nd2_loader.h"
#endif
#ifdef LUMENFIELD_HAVE_DICOM
#include "formats/dicom/dicom_loader.h"
#endif

namespace lumenfield {

namespace {
template <typename L> std::unique_ptr<BaseLoader> make(const std::string& path) {
    return std::make_unique<L>(path);
}

// A compiled-out reader keeps its row (its extensions stay listed) with no factory.
#ifdef LUMENFIELD_HAVE_TIFF
constexpr LoaderFactory TIFF_FACTORY = &make<TiffLoader>;
#else
constexpr LoaderFactory TIFF_FACTORY = nullptr;
#endif
#ifdef LUMENFIELD_HAVE_SVS
constexpr LoaderFactory SVS_FACTORY = &make<SvsLoader>;
#else
constexpr LoaderFactory SVS_FACTORY = nullptr;
#endif
#ifdef LUMENFIELD_HAVE_CZI
constexpr LoaderFactory CZI_FACTORY = &make<CziLoader>;
#else
constexpr LoaderFactory CZI_FACTORY = nullptr;
#endif
#ifdef LUMENFIELD_HAVE_ND2
constexpr LoaderFactory ND2_FACTORY = &make<Nd2Loader>;
#else
constexpr LoaderFactory ND2_FACTORY = nullptr;
#endif
#ifdef LUMENFIELD_HAVE_DICOM
constexpr LoaderFactory DICOM_FACTORY = &make<DicomLoader>;
#else
constexpr LoaderFactory DICOM_FACTORY = nullptr;
#endif

}  // namespace

const std::vector<FormatEntry>& format_table() {
    static const std::vector<FormatEntry> table = {
        // Content tests are asked in this order: SVS, a TIFF with an Aperio description, before TIFF.
        {"SVS", {".svs"}, SVS_FACTORY, "Aperio SVS", &sniff::looks_like_svs},
        {"CZI", {".czi"}, CZI_FACTORY, "Zeiss CZI", &sniff::looks_like_czi},
        {"ND2", {".nd2"}, ND2_FACTORY, "Nikon ND2", &sniff::looks_like_nd2},
        {"TIFF", {".tif", ".tiff"}, TIFF_FACTORY, "TIFF", &sniff::looks_like_tiff},
        {"DICOM", {".dcm", ".dicom"}, DICOM_FACTORY, "DICOM", &sniff::looks_like_dicom},
    };
    return table;
}

}  // namespace lumenfield
