#pragma once
// The program's own error family. Each error carries one message meant for the user.
#include <new>
#include <stdexcept>
#include <string>

namespace lumenfield {

class LumenfieldError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class UnsupportedFormatError : public LumenfieldError {
public:
    using LumenfieldError::LumenfieldError;
};

class CorruptedFileError : public LumenfieldError {
public:
    using LumenfieldError::LumenfieldError;
};

// One stored tile (or strip) of an image cannot be decoded. Only the read that needs it fails;
// the rest of the image stays readable, so a viewer can mark the tile and go on. `level` is the
// pyramid level (0: full resolution); `tile` the tile's index in its page's table (row by row;
// with one plane per sample, the planes one after another); `column` and `row` its place in the
// level's grid. what(): "{Tile|Strip} {tile} of level {level} is damaged: {reason}", then the
// decoding library's own text on a second line when there is one.
class DamagedTileError : public CorruptedFileError {
public:
    DamagedTileError(long long level, long long tile, long long column, long long row, bool strip,
                     const std::string& reason, const std::string& detail = {})
        : CorruptedFileError(std::string(strip ? "Strip " : "Tile ") + std::to_string(tile) + " of level " +
                             std::to_string(level) + " is damaged: " + reason + (detail.empty() ? "" : "\n" + detail)),
          _level(level), _tile(tile), _column(column), _row(row), _strip(strip), _reason(reason), _detail(detail) {}
    long long level() const noexcept { return _level; }
    long long tile() const noexcept { return _tile; }
    long long column() const noexcept { return _column; }
    long long row() const noexcept { return _row; }
    bool strip() const noexcept { return _strip; }
    const std::string& reason() const noexcept { return _reason; }
    const std::string& detail() const noexcept { return _detail; }

private:
    long long _level, _tile, _column, _row;
    bool _strip;
    std::string _reason, _detail;
};

class ImageLoadError : public LumenfieldError {
public:
    using LumenfieldError::LumenfieldError;
};

class ConversionError : public LumenfieldError {
public:
    using LumenfieldError::LumenfieldError;
};

class ConversionCancelledError : public ConversionError {
public:
    using ConversionError::ConversionError;
};

// The text of a failure inside a message: what() for our errors and the libraries', words for
// the standard library's allocation failure (whose what() is just "std::bad_alloc").
inline std::string reason_of(const std::exception& e) {
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "not enough memory for the image data";
    return e.what();
}

// The "standard" file-not-found error of the routing layer; deliberately outside the family so
// that ImageLoader::load translates it like any other foreign error.
class FileNotFoundError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace lumenfield
