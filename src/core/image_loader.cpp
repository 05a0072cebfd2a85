#include "core/image_loader.h"

#include <stdexcept>

#include "core/errors.h"
#include "core/file_handler.h"

namespace lumenfield {

void ImageLoader::load(ProgressCallback progress) {
    try {
        auto loader = create_loader(file_path);
        if (progress) loader->set_progress_callback(std::move(progress));
        _loader = std::move(loader);
        _t = _z = _c = 0;
    } catch (const UnsupportedFormatError&) {
        throw;
    } catch (const CorruptedFileError&) {
        throw;
    } catch (const ImageLoadError&) {
        throw;
    } catch (const std::exception& e) {
        throw ImageLoadError(std::string("Failed to load image: ") + e.what());
    }
}

BaseLoader& ImageLoader::_require_loader() const {
    if (!_loader) throw std::logic_error("Image has not been loaded. Call load() first.");
    return *_loader;
}

const MetadataRecord& ImageLoader::get_metadata() { return _require_loader().get_metadata(); }
Dimensions ImageLoader::get_dimensions() { return _require_loader().get_dimensions(); }

Plane ImageLoader::get_current_slice() { return _require_loader().get_slice(_t, _z, _c); }

void ImageLoader::set_time_index(int64_t t) {
    check_time_index(get_dimensions(), t);
    _t = t;
}

void ImageLoader::set_z_index(int64_t z) {
    check_z_index(get_dimensions(), z);
    _z = z;
}

void ImageLoader::set_channel_index(int64_t c) {
    check_channel_index(get_dimensions(), c);
    _c = c;
}

void ImageLoader::close() {
    if (_loader) {
        try {
            _loader->close();
        } catch (...) {
            // Errors while closing are of no use to the user; the loader is dropped regardless.
        }
    }
    _loader.reset();
    _t = _z = _c = 0;
}

}  // namespace lumenfield
