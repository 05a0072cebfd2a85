/*
 * Implements a typed n-dimensional array over shared memory, plus read-only file mappings. An
 * array is an owner, a data pointer, a shape and strides in bytes. take, slice, transpose,
 * moveaxis, squeeze and expand_dims change just the pointer, shape and strides, so their results
 * look into the same memory. copy and astype walk the elements in C order into a new packed block,
 * and contiguous and reshape copy when the layout is not packed. Shapes are checked for negative
 * sizes and 64-bit overflow before they are used.
 */
#include "core/ndarray.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace lumenfield {

// c64 is a pair of 32-bit floats, hence 8 bytes.
std::size_t dtype_size(DType t) {
    switch (t) {
        case DType::u8: case DType::i8: return 1;
        case DType::u16: case DType::i16: return 2;
        case DType::u32: case DType::i32: case DType::f32: return 4;
        case DType::u64: case DType::i64: case DType::f64: case DType::c64: return 8;
    }
    return 1;
}

std::string dtype_name(DType t) {
    switch (t) {
        case DType::u8: return "uint8";
        case DType::i8: return "int8";
        case DType::u16: return "uint16";
        case DType::i16: return "int16";
        case DType::u32: return "uint32";
        case DType::i32: return "int32";
        case DType::u64: return "uint64";
        case DType::i64: return "int64";
        case DType::f32: return "float32";
        case DType::f64: return "float64";
        case DType::c64: return "complex64";
    }
    return "uint8";
}

bool dtype_is_integer(DType t) {
    return t != DType::f32 && t != DType::f64 && t != DType::c64;
}

// True for floats and complex as well, so it does not by itself mean a signed integer.
bool dtype_is_signed(DType t) {
    switch (t) {
        case DType::i8: case DType::i16: case DType::i32: case DType::i64:
        case DType::f32: case DType::f64: case DType::c64: return true;
        default: return false;
    }
}

namespace {

// n *= d for non-negative n and d, when the product fits in 64 bits.
bool mul_fits(int64_t& n, int64_t d) {
    if (d != 0 && n > std::numeric_limits<int64_t>::max() / d) return false;
    n *= d;
    return true;
}

}  // namespace

// An empty list gives 1, and a negative size gives nothing.
std::optional<int64_t> checked_product(std::initializer_list<int64_t> sizes) {
    int64_t n = 1;
    for (int64_t d : sizes) {
        if (d < 0 || !mul_fits(n, d)) return std::nullopt;
    }
    return n;
}

// Uses Python's tuple form: (), (5,) and (3, 4).
std::string shape_to_string(const Shape& shape) {
    std::string s = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(shape[i]);
    }
    if (shape.size() == 1) s += ",";
    return s + ")";
}

namespace {

// A shape without axes counts as one element, a scalar; a zero dimension gives 0.
int64_t element_count(const Shape& shape) {
    int64_t n = 1;
    for (int64_t d : shape) {
        if (d < 0) throw std::invalid_argument("negative array dimension");
        if (!mul_fits(n, d))
            throw std::length_error("an array of shape " + shape_to_string(shape) + " is too large");
    }
    return n;
}

// Negative axes count from the end: -1 of 3 axes is 2. An array without axes has no valid axis, so
// this throws.
int normalise_axis(int axis, int ndim) {
    if (axis < 0) axis += ndim;
    if (axis < 0 || axis >= ndim) throw std::out_of_range("axis out of range");
    return axis;
}

NdArray heap_array(DType dtype, Shape shape, bool zero) {
    // The byte total needs its own check: 2^61 elements fit in 64 bits, but at 8 bytes each they
    // do not.
    const auto bytes = checked_product({element_count(shape), static_cast<int64_t>(dtype_size(dtype))});
    if (!bytes) throw std::length_error("an array of shape " + shape_to_string(shape) + " is too large");
    const auto n = static_cast<std::size_t>(*bytes);
    // new[] without () leaves the bytes uninitialised; the caller fills them.
    std::shared_ptr<std::byte[]> block(zero ? new std::byte[std::max<std::size_t>(n, 1)]()
                                            : new std::byte[std::max<std::size_t>(n, 1)]);
    std::byte* p = block.get();
    // The aliasing pointer shares ownership with `block`, so the bytes are freed when the last
    // owner goes.
    return NdArray::from_buffer(std::shared_ptr<const void>(block, p), p, dtype, std::move(shape));
}

// Walks every element of `a` in C order, calling f(byte pointer).
template <typename F> void for_each_element(const NdArray& a, F&& f) {
    const int nd = a.ndim();
    // The loop below visits an element before it tests for the end, so empty arrays must leave
    // here.
    if (a.size() == 0) return;
    if (nd == 0) { f(a.data()); return; }
    std::vector<int64_t> idx(nd, 0);
    const auto& shape = a.shape();
    const auto& strides = a.strides();
    const int64_t inner = shape[nd - 1];
    const int64_t inner_stride = strides[nd - 1];
    while (true) {
        std::byte* p = a.data();
        for (int k = 0; k < nd - 1; ++k) p += idx[k] * strides[k];
        for (int64_t i = 0; i < inner; ++i) f(p + i * inner_stride);
        // Advances the outer indices like an odometer, last one first. For shape (2, 3) the inner
        // loop runs for row 0, then row 1; then idx[0] reaches 2, is reset, and k drops to -1,
        // which ends the walk. With one axis k starts at -1, so there is a single pass.
        int k = nd - 2;
        for (; k >= 0; --k) {
            if (++idx[k] < shape[k]) break;
            idx[k] = 0;
        }
        if (k < 0) break;
    }
}

}  // namespace

// Shape (2, 3, 4) of u16 gives strides (24, 8, 2). A zero length counts as 1 here, so the strides
// further out do not become zero.
Shape NdArray::contiguous_strides(DType dtype, const Shape& shape) {
    Shape strides(shape.size());
    int64_t s = static_cast<int64_t>(dtype_size(dtype));
    for (int i = static_cast<int>(shape.size()) - 1; i >= 0; --i) {
        strides[i] = s;
        s *= std::max<int64_t>(shape[i], 1);
    }
    return strides;
}

NdArray NdArray::zeros(DType dtype, Shape shape) { return heap_array(dtype, std::move(shape), true); }
NdArray NdArray::empty(DType dtype, Shape shape) { return heap_array(dtype, std::move(shape), false); }

// Wraps existing memory without copying it. `owner` must keep `data` alive, and the strides must
// stay inside that memory, since the buffer's size is not known here. Empty strides mean packed C
// order.
NdArray NdArray::from_buffer(std::shared_ptr<const void> owner, std::byte* data, DType dtype,
                             Shape shape, Shape byte_strides) {
    // Called for its checks; the count itself is not needed.
    element_count(shape);
    NdArray a;
    a._owner = std::move(owner);
    a._data = data;
    a._dtype = dtype;
    if (byte_strides.empty()) byte_strides = contiguous_strides(dtype, shape);
    if (byte_strides.size() != shape.size()) throw std::invalid_argument("strides do not match shape");
    a._shape = std::move(shape);
    a._strides = std::move(byte_strides);
    return a;
}

int64_t NdArray::dim(int axis) const { return _shape[normalise_axis(axis, ndim())]; }

int64_t NdArray::size() const { return element_count(_shape); }

bool NdArray::is_contiguous() const {
    int64_t s = static_cast<int64_t>(itemsize());
    for (int i = ndim() - 1; i >= 0; --i) {
        // The stride of a length-1 axis is never stepped along, so its value does not matter.
        if (_shape[i] != 1 && _strides[i] != s) return false;
        s *= _shape[i];
    }
    return true;
}

// Indices, unlike axes, do not count from the end: a negative one throws. For an array without
// axes an empty index gives the single element.
std::byte* NdArray::element(std::span<const int64_t> index) const {
    if (static_cast<int>(index.size()) != ndim()) throw std::invalid_argument("wrong number of indices");
    std::byte* p = _data;
    for (int i = 0; i < ndim(); ++i) {
        if (index[i] < 0 || index[i] >= _shape[i]) throw std::out_of_range("array index out of range");
        p += index[i] * _strides[i];
    }
    return p;
}

// The bytes are copied into a T because strides may leave the address unaligned for it. Complex
// values give their real part, and 64-bit integers beyond 2^53 may be rounded.
double NdArray::value_as_double(std::span<const int64_t> index) const {
    const std::byte* p = element(index);
    return visit_dtype(_dtype, [p](auto v) -> double {
        using T = decltype(v);
        T x;
        std::memcpy(&x, p, sizeof(T));
        if constexpr (std::is_same_v<T, std::complex<float>>) return x.real();
        else return static_cast<double>(x);
    });
}

// Drops one axis by fixing its index: take(0, 2) on shape (5, 4, 3) gives shape (4, 3), starting
// two strides in. Writing through the result changes this array's memory too.
NdArray NdArray::take(int axis, int64_t i) const {
    axis = normalise_axis(axis, ndim());
    if (i < 0 || i >= _shape[axis]) throw std::out_of_range("array index out of range");
    NdArray v = *this;
    v._data = _data + i * _strides[axis];
    v._shape.erase(v._shape.begin() + axis);
    v._strides.erase(v._strides.begin() + axis);
    return v;
}

// Out-of-range bounds are clamped and do not throw. On a length of 5, the range 2 to 99 keeps 3
// entries and 4 to 1 gives an empty axis; a negative start means 0, not a place counted from the
// end.
NdArray NdArray::slice(int axis, int64_t start, int64_t stop) const {
    axis = normalise_axis(axis, ndim());
    start = std::clamp<int64_t>(start, 0, _shape[axis]);
    stop = std::clamp<int64_t>(stop, start, _shape[axis]);
    NdArray v = *this;
    v._data = _data + start * _strides[axis];
    v._shape[axis] = stop - start;
    return v;
}

// order[i] names the source axis that becomes axis i, so {1, 2, 0} turns shape (5, 4, 3) into (4,
// 3, 5). The right count and no repeats together make it a full permutation.
NdArray NdArray::transpose(const std::vector<int>& order) const {
    if (static_cast<int>(order.size()) != ndim()) throw std::invalid_argument("bad axis order");
    std::vector<bool> seen(ndim(), false);
    NdArray v = *this;
    for (int i = 0; i < ndim(); ++i) {
        int a = normalise_axis(order[i], ndim());
        if (seen[a]) throw std::invalid_argument("repeated axis in order");
        seen[a] = true;
        v._shape[i] = _shape[a];
        v._strides[i] = _strides[a];
    }
    return v;
}

// `to` is the position in the result. Moving axis 2 of 3 to 0 leaves {0, 1}, and the insertion
// makes {2, 0, 1}.
NdArray NdArray::moveaxis(int from, int to) const {
    from = normalise_axis(from, ndim());
    to = normalise_axis(to, ndim());
    std::vector<int> order;
    for (int i = 0; i < ndim(); ++i) if (i != from) order.push_back(i);
    order.insert(order.begin() + to, from);
    return transpose(order);
}

// If all lengths are 1 the result has no axes and still holds one element. Zero lengths are kept.
NdArray NdArray::squeeze() const {
    NdArray v = *this;
    v._shape.clear();
    v._strides.clear();
    for (int i = 0; i < ndim(); ++i) {
        if (_shape[i] != 1) {
            v._shape.push_back(_shape[i]);
            v._strides.push_back(_strides[i]);
        }
    }
    return v;
}

NdArray NdArray::expand_dims(int axis) const {
    // One more position than there are axes is valid, so -1 appends at the end.
    if (axis < 0) axis += ndim() + 1;
    if (axis < 0 || axis > ndim()) throw std::out_of_range("axis out of range");
    NdArray v = *this;
    // Nothing steps along the new axis; this stride is the one a packed layout would have there,
    // such as 12 in front of a (4, 3) array of bytes.
    int64_t stride = axis < ndim() ? _strides[axis] * _shape[axis] : static_cast<int64_t>(itemsize());
    v._shape.insert(v._shape.begin() + axis, 1);
    v._strides.insert(v._strides.begin() + axis, stride);
    return v;
}

// The result shares memory with this array when that is already packed, and is a separate copy
// otherwise.
NdArray NdArray::reshape(Shape shape) const {
    if (element_count(shape) != size()) throw std::invalid_argument("cannot reshape array of size " +
        std::to_string(size()) + " into shape " + shape_to_string(shape));
    NdArray base = contiguous();
    // The strides are computed before `shape` is moved from.
    base._strides = contiguous_strides(_dtype, shape);
    base._shape = std::move(shape);
    return base;
}

// Packed data goes in one block, packed rows go row by row, and other layouts go element by
// element. The last two rely on for_each_element visiting in C order, so `dst` can simply advance.
NdArray NdArray::copy() const {
    NdArray out = NdArray::empty(_dtype, _shape);
    const std::size_t item = itemsize();
    if (is_contiguous()) {
        if (nbytes()) std::memcpy(out._data, _data, nbytes());
        return out;
    }
    std::byte* dst = out._data;
    if (ndim() > 0 && _strides[ndim() - 1] == static_cast<int64_t>(item)) {
        // Copy whole rows where the last axis is packed.
        const std::size_t row = static_cast<std::size_t>(_shape[ndim() - 1]) * item;
        NdArray rows = *this;
        // Shrinking the last axis to 1 makes the walk stop once per row, at its first element.
        rows._shape.back() = 1;
        for_each_element(rows, [&](std::byte* p) {
            std::memcpy(dst, p, row);
            dst += row;
        });
        return out;
    }
    for_each_element(*this, [&](std::byte* p) {
        std::memcpy(dst, p, item);
        dst += item;
    });
    return out;
}

// A packed array comes back as a view of the same memory, so use copy() where the result will be
// modified.
NdArray NdArray::contiguous() const { return is_contiguous() ? *this : copy(); }

// The result never shares memory, even when the type stays the same. Both types are resolved once,
// outside the element loop. Floats lose their fraction when cast to integers: 3.9 becomes 3.
NdArray NdArray::astype(DType dtype) const {
    if (dtype == _dtype) return copy();
    NdArray out = NdArray::empty(dtype, _shape);
    std::byte* dst = out._data;
    const std::size_t out_item = dtype_size(dtype);
    visit_dtype(_dtype, [&](auto src_v) {
        using S = decltype(src_v);
        visit_dtype(dtype, [&](auto dst_v) {
            using D = decltype(dst_v);
            for_each_element(*this, [&](std::byte* p) {
                S s;
                std::memcpy(&s, p, sizeof(S));
                D d;
                // There is no cast from complex to a real type, so the imaginary part is dropped
                // explicitly.
                if constexpr (std::is_same_v<S, std::complex<float>> && !std::is_same_v<D, std::complex<float>>)
                    d = static_cast<D>(std::real(s));
                else
                    d = static_cast<D>(s);
                std::memcpy(dst, &d, sizeof(D));
                dst += out_item;
            });
        });
    });
    return out;
}

// The span does not own the memory, so an array holding it must outlive the span.
std::span<const std::byte> NdArray::bytes() const {
    if (!is_contiguous()) throw std::logic_error("bytes() needs a contiguous array");
    return {_data, nbytes()};
}

// Compares bit patterns, not numbers: identical NaNs are equal, while 0.0 and -0.0 differ. The
// layout may differ, because both sides are packed first.
bool NdArray::same_values(const NdArray& other) const {
    if (_dtype != other._dtype || _shape != other._shape) return false;
    NdArray a = contiguous(), b = other.contiguous();
    return nbytes() == 0 || std::memcmp(a._data, b._data, nbytes()) == 0;
}

// ---------------------------------------------------------------------------------------------

std::shared_ptr<MappedFile> MappedFile::open(const std::string& path) {
    std::shared_ptr<MappedFile> m(new MappedFile());
#ifdef _WIN32
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path);
    LARGE_INTEGER size;
    GetFileSizeEx(file, &size);
    m->_size = static_cast<std::size_t>(size.QuadPart);
    // An empty file cannot be mapped, so it succeeds with size 0 and no mapping.
    if (m->_size) {
        HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
        // The mapping keeps the file open by itself, and the view below does the same for the
        // mapping, so each handle can be closed early, before its result is checked.
        CloseHandle(file);
        if (!mapping) throw std::runtime_error("cannot map " + path);
        m->_data = static_cast<std::byte*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
        CloseHandle(mapping);
        if (!m->_data) throw std::runtime_error("cannot map " + path);
    } else {
        CloseHandle(file);
    }
#else
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(std::string(std::strerror(errno)) + ": " + path);
    struct stat st{};
    if (fstat(fd, &st) != 0) {
        // errno is saved first because close may overwrite it.
        int e = errno;
        ::close(fd);
        throw std::runtime_error(std::string(std::strerror(e)) + ": " + path);
    }
    m->_size = static_cast<std::size_t>(st.st_size);
    if (m->_size) {
        void* p = mmap(nullptr, m->_size, PROT_READ, MAP_SHARED, fd, 0);
        // Read before close for the same reason; it matters only if mmap failed. The mapping stays
        // valid after the descriptor is closed.
        int e = errno;
        ::close(fd);
        if (p == MAP_FAILED) throw std::runtime_error(std::string(std::strerror(e)) + ": " + path);
        m->_data = static_cast<std::byte*>(p);
    } else {
        ::close(fd);
    }
#endif
    return m;
}

// Pointers into the mapping become invalid here, so an array built over it should hold this object
// as its owner.
MappedFile::~MappedFile() {
    if (!_data) return;
#ifdef _WIN32
    UnmapViewOfFile(_data);
#else
    munmap(_data, _size);
#endif
}

}  // namespace lumenfield
