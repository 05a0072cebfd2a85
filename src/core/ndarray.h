#pragma once
// N-dimensional sample array with a run-time sample type.
//
// The bytes are shared: views (index, slice, transpose) point into the same storage and keep it
// alive, whether it is a heap buffer or a memory-mapped file region. Strides are in bytes and may
// be negative or zero only for views made by the caller through from_buffer.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace lumenfield {

enum class DType { u8, i8, u16, i16, u32, i32, u64, i64, f32, f64, c64 };

std::size_t dtype_size(DType t);
// numpy-style names: "uint8", "int16", "float32", "complex64", ...
std::string dtype_name(DType t);
bool dtype_is_integer(DType t);
bool dtype_is_signed(DType t);

template <typename T> constexpr DType dtype_of();
template <> constexpr DType dtype_of<uint8_t>() { return DType::u8; }
template <> constexpr DType dtype_of<int8_t>() { return DType::i8; }
template <> constexpr DType dtype_of<uint16_t>() { return DType::u16; }
template <> constexpr DType dtype_of<int16_t>() { return DType::i16; }
template <> constexpr DType dtype_of<uint32_t>() { return DType::u32; }
template <> constexpr DType dtype_of<int32_t>() { return DType::i32; }
template <> constexpr DType dtype_of<uint64_t>() { return DType::u64; }
template <> constexpr DType dtype_of<int64_t>() { return DType::i64; }
template <> constexpr DType dtype_of<float>() { return DType::f32; }
template <> constexpr DType dtype_of<double>() { return DType::f64; }
template <> constexpr DType dtype_of<std::complex<float>>() { return DType::c64; }

// Calls f(T{}) with the C++ type of a run-time DType.
template <typename F> decltype(auto) visit_dtype(DType t, F&& f) {
    switch (t) {
        case DType::u8: return f(uint8_t{});
        case DType::i8: return f(int8_t{});
        case DType::u16: return f(uint16_t{});
        case DType::i16: return f(int16_t{});
        case DType::u32: return f(uint32_t{});
        case DType::i32: return f(int32_t{});
        case DType::u64: return f(uint64_t{});
        case DType::i64: return f(int64_t{});
        case DType::f32: return f(float{});
        case DType::f64: return f(double{});
        case DType::c64: return f(std::complex<float>{});
    }
    return f(uint8_t{});
}

using Shape = std::vector<int64_t>;

// The product of sizes read from a file, or nothing when one is negative or the product does not
// fit in 64 bits. Every allocation sized by such numbers goes through a check like this first.
std::optional<int64_t> checked_product(std::initializer_list<int64_t> sizes);

// "(2, 3, 4)"; a single entry is written "(5,)" as Python does.
std::string shape_to_string(const Shape& shape);

class NdArray {
public:
    NdArray() = default;

    // A zero-filled, C-contiguous array on the heap.
    static NdArray zeros(DType dtype, Shape shape);
    // A C-contiguous heap array with unspecified contents (no zero fill: for buffers that are
    // about to be overwritten entirely).
    static NdArray empty(DType dtype, Shape shape);
    // A view of foreign bytes kept alive by `owner` (a heap block, a mapping, ...).
    static NdArray from_buffer(std::shared_ptr<const void> owner, std::byte* data, DType dtype,
                               Shape shape, Shape byte_strides = {});

    static Shape contiguous_strides(DType dtype, const Shape& shape);

    bool valid() const { return _data != nullptr || _owner != nullptr; }
    DType dtype() const { return _dtype; }
    std::size_t itemsize() const { return dtype_size(_dtype); }
    const Shape& shape() const { return _shape; }
    const Shape& strides() const { return _strides; }
    int ndim() const { return static_cast<int>(_shape.size()); }
    int64_t dim(int axis) const;
    int64_t size() const;  // number of elements (shapes whose count overflows are refused)
    std::size_t nbytes() const { return static_cast<std::size_t>(size()) * itemsize(); }
    bool is_contiguous() const;

    std::byte* data() const { return _data; }
    template <typename T> T* ptr() const { return reinterpret_cast<T*>(_data); }
    const std::shared_ptr<const void>& owner() const { return _owner; }

    // Address of one element.
    std::byte* element(std::span<const int64_t> index) const;
    template <typename T> T at(std::initializer_list<int64_t> index) const {
        return *reinterpret_cast<const T*>(element({index.begin(), index.size()}));
    }
    // Element value as double, whatever the sample type (complex: the real part).
    double value_as_double(std::span<const int64_t> index) const;

    // Views (no copy).
    NdArray take(int axis, int64_t i) const;                        // drops the axis
    NdArray slice(int axis, int64_t start, int64_t stop) const;     // keeps the axis
    NdArray operator[](int64_t i) const { return take(0, i); }
    NdArray transpose(const std::vector<int>& order) const;
    NdArray moveaxis(int from, int to) const;
    NdArray squeeze() const;                                        // drops every axis of length 1
    NdArray expand_dims(int axis) const;                            // inserts an axis of length 1
    // Contiguous arrays reshape as views; others are copied first.
    NdArray reshape(Shape shape) const;

    // A C-contiguous copy that owns its bytes.
    NdArray copy() const;
    // The array itself when contiguous, else a contiguous copy.
    NdArray contiguous() const;
    // Converts every sample to another type (values cast as C++ does).
    NdArray astype(DType dtype) const;

    // Raw bytes of a contiguous array.
    std::span<const std::byte> bytes() const;

    bool same_values(const NdArray& other) const;

private:
    std::shared_ptr<const void> _owner;
    std::byte* _data = nullptr;
    DType _dtype = DType::u8;
    Shape _shape;
    Shape _strides;
};

// The plane handed out by loaders: Y x X, or Y x X x 3 for colour.
using Plane = NdArray;

// Read-only memory mapping of a whole file. Kept alive by shared ownership from the arrays that
// view it.
class MappedFile {
public:
    // Throws std::runtime_error with the system's message when the file cannot be mapped.
    static std::shared_ptr<MappedFile> open(const std::string& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const std::byte* data() const { return _data; }
    std::size_t size() const { return _size; }

private:
    MappedFile() = default;
    std::byte* _data = nullptr;
    std::size_t _size = 0;
};

}  // namespace lumenfield
