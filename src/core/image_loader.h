#pragma once
// The facade the main window uses: one opened loader and the current T, Z, C position.
#include <memory>
#include <string>

#include "formats/base_loader.h"

namespace lumenfield {

class ImageLoader {
public:
    explicit ImageLoader(std::string file_path) : file_path(std::move(file_path)) {}
    ~ImageLoader() { close(); }
    ImageLoader(const ImageLoader&) = delete;
    ImageLoader& operator=(const ImageLoader&) = delete;

    // Creates the concrete loader (no file access yet). Our own format errors pass unchanged;
    // anything else becomes ImageLoadError "Failed to load image: ...".
    void load(ProgressCallback progress = nullptr);

    const MetadataRecord& get_metadata();
    Dimensions get_dimensions();
    Plane get_current_slice();

    void set_time_index(int64_t t);
    void set_z_index(int64_t z);
    void set_channel_index(int64_t c);

    int64_t get_time_count() { return get_dimensions().t; }
    int64_t get_z_count() { return get_dimensions().z; }
    int64_t get_channel_count() { return get_dimensions().c; }

    int64_t current_t() const { return _t; }
    int64_t current_z() const { return _z; }
    int64_t current_c() const { return _c; }
    bool is_loaded() const { return _loader != nullptr; }
    std::string loader_name() const { return _loader ? _loader->class_name() : ""; }

    // The concrete loader, for callers that need more than the facade (null when not loaded).
    BaseLoader* loader() const { return _loader.get(); }

    void close();

    const std::string file_path;

private:
    BaseLoader& _require_loader() const;

    std::unique_ptr<BaseLoader> _loader;
    int64_t _t = 0, _z = 0, _c = 0;
};

}  // namespace lumenfield
