// Ties each compiled-in loader to the routing layer. CMake defines LUMENFIELD_HAVE_<FORMAT> for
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
}  // namespace

#ifdef LUMENFIELD_HAVE_TIFF
const LoaderFactory make_tiff_loader = &make<TiffLoader>;
#else
const LoaderFactory make_tiff_loader = nullptr;
#endif
#ifdef LUMENFIELD_HAVE_SVS
const LoaderFactory make_svs_loader = &make<SvsLoader>;
#else
const LoaderFactory make_svs_loader = nullptr;
#endif
#ifdef LUMENFIELD_HAVE_CZI
const LoaderFactory make_czi_loader = &make<CziLoader>;
#else
const LoaderFactory make_czi_loader = nullptr;
#endif
#ifdef LUMENFIELD_HAVE_ND2
const LoaderFactory make_nd2_loader = &make<Nd2Loader>;
#else
const LoaderFactory make_nd2_loader = nullptr;
#endif
#ifdef LUMENFIELD_HAVE_DICOM
const LoaderFactory make_dicom_loader = &make<DicomLoader>;
#else
const LoaderFactory make_dicom_loader = nullptr;
#endif

}  // namespace lumenfield
