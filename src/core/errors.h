#pragma once
// The program's own error family. Each error carries one message meant for the user.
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

// The "standard" file-not-found error of the routing layer; deliberately outside the family so
// that ImageLoader::load translates it like any other foreign error.
class FileNotFoundError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace lumenfield
