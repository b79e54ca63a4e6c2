// The kavo._kavo extension: thin calls over the C interface. Each function
// returns the C result beside its value, and the package's Python layer
// turns negative results into exceptions. The interpreter lock is released
// while the codec runs; the buffers it reads stay referenced by the caller
// for the whole call.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "kavo/kavo_c.h"

namespace py = pybind11;

namespace {

// Channel orders of encode: plain planes, blue-green-red, red-green-blue.
enum Order { OrderPlanes = 0, OrderBGR = 1, OrderRGB = 2 };

// The default program rewritten for red-green-blue input: planes 0 and 2
// exchanged wherever the program names a plane (a step's destination and
// its sources), factors, denominators and flags kept.
std::vector<int32_t> rgbProgram() {
    size_t length = 0;
    const int32_t* p = kavo_default_color_program(&length);
    std::vector<int32_t> out(p, p + length);
    auto swap = [](int32_t& plane) { plane = plane == 0 ? 2 : plane == 2 ? 0 : plane; };
    size_t i = 0;
    while (i < out.size() && out[i] != -1) {
        swap(out[i++]);  // destination
        while (i < out.size() && out[i] != -1) {
            swap(out[i]);  // source, then its factor
            i += 2;
        }
        i += 3;  // the -1 that ends the sources, denominator, chroma flag
    }
    return out;
}

const std::vector<int32_t>& rgbProgramOnce() {
    static const std::vector<int32_t> program = rgbProgram();
    return program;
}

kavo_options optionsOf(int32_t threads, uint64_t maxSamples) {
    kavo_options o;
    kavo_options_init(&o);
    o.threads = threads;
    o.max_samples = maxSamples;
    return o;
}

py::tuple infoTuple(const kavo_info& info) {
    const kavo_params& p = info.params;
    return py::make_tuple(p.width, p.height, p.layers, p.channels, p.bit_depth, p.quality,
                          p.chroma_scale, p.block_size, p.filter, p.encoder, p.color_layout,
                          info.complete != 0, info.wanted_size, info.stream_bytes, info.levels);
}

// Mosaic layouts (2 to 6) decode every scale, and every region, at full
// size: their finest level mixes the four phases into every sample.
bool decodesAtFullSize(const kavo_params& p, int32_t scaleShift) {
    return scaleShift == 0 || (p.color_layout >= 2 && p.color_layout <= 6);
}

// A read-only view of any object with the buffer protocol, as one
// contiguous block of bytes whatever its item type; released on scope exit.
class Bytes {
public:
    explicit Bytes(const py::handle& object) {
        if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_SIMPLE) != 0)
            throw py::error_already_set();
    }
    ~Bytes() { PyBuffer_Release(&view_); }
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    const uint8_t* data() const { return static_cast<const uint8_t*>(view_.buf); }
    size_t size() const { return size_t(view_.len); }

private:
    Py_buffer view_;
};

// Where compress writes a stream before it is copied into a bytes object.
// The codec spreads a level's blocks over the whole bound (many times the
// stream), so fresh memory would cost a page fault for every page a block
// touches, on every call. One area is therefore kept between calls and used
// by one call at a time (a concurrent call maps its own for the call);
// after each call its pages are given back with MADV_FREE, which lets the
// system reclaim them whenever it needs memory while, until then, the next
// call finds them mapped.
struct KeptArea {
    std::atomic<bool> busy{false};
    uint8_t* data = nullptr;
    size_t size = 0;
};
KeptArea kept_;

class OutputArea {
public:
    explicit OutputArea(size_t size) : size_(pageRound(size)) {
        if (kept_.busy.exchange(true)) {
            data_ = map(size_);
            return;
        }
        owned_ = true;
        if (kept_.size < size_) {
            if (kept_.data) munmap(kept_.data, kept_.size);
            kept_.data = map(size_);
            kept_.size = kept_.data ? size_ : 0;
        }
        data_ = kept_.data;
    }
    ~OutputArea() {
        if (!owned_) {
            if (data_) munmap(data_, size_);
            return;
        }
        if (data_ && madvise(data_, size_, MADV_FREE) != 0) madvise(data_, size_, MADV_DONTNEED);
        kept_.busy.store(false);
    }
    OutputArea(const OutputArea&) = delete;
    OutputArea& operator=(const OutputArea&) = delete;
    uint8_t* data() const { return data_; }

private:
    static size_t pageRound(size_t size) {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        return (size + page - 1) / page * page;
    }
    static uint8_t* map(size_t size) {
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    }

    size_t size_;
    uint8_t* data_ = nullptr;
    bool owned_ = false;
};

// (result, bytes or None). image: C-contiguous uint8 samples of
// layers x height x width x channels.
py::tuple compress(const py::object& image, int32_t width, int32_t height, int32_t layers,
                   int32_t channels, int32_t quality, int32_t speed, int32_t chromaScale, int order,
                   int32_t threads) {
    kavo_params params;
    int64_t result = kavo_params_preset(&params, width, height, channels, quality, speed);
    if (result != KAVO_OK) return py::make_tuple(result, py::none());
    params.layers = layers;
    params.chroma_scale = chromaScale;
    switch (order) {
        case OrderBGR:
            params.color_layout = KAVO_LAYOUT_BGR;
            params.color_program = kavo_default_color_program(&params.color_program_length);
            break;
        case OrderRGB:
            params.color_layout = KAVO_LAYOUT_RGB;
            params.color_program = rgbProgramOnce().data();
            params.color_program_length = rgbProgramOnce().size();
            break;
        default:
            params.color_layout = KAVO_LAYOUT_PLANES;
            params.color_program = nullptr;
            params.color_program_length = 0;
    }
    const size_t bound = kavo_compress_bound(&params);
    if (bound == 0) {
        result = kavo_validate(&params);
        return py::make_tuple(result != KAVO_OK ? result : int64_t(KAVO_ERROR_MALFORMED),
                              py::none());
    }
    const Bytes samples(image);
    const kavo_options options = optionsOf(threads, 0);
    OutputArea area(bound);
    if (!area.data()) return py::make_tuple(int64_t(KAVO_ERROR_OUT_OF_MEMORY), py::none());
    {
        py::gil_scoped_release unlocked;
        result =
            kavo_compress(&params, samples.data(), samples.size(), area.data(), bound, &options);
    }
    if (result < 0) return py::make_tuple(result, py::none());
    PyObject* out = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(result));
    if (!out) {
        PyErr_Clear();
        return py::make_tuple(int64_t(KAVO_ERROR_OUT_OF_MEMORY), py::none());
    }
    {
        py::gil_scoped_release unlocked;
        std::memcpy(PyBytes_AS_STRING(out), area.data(), size_t(result));
    }
    return py::make_tuple(result, py::reinterpret_steal<py::bytes>(out));
}

// kavo_probe of the stream into a fresh info, without the interpreter lock.
int64_t probeStream(const Bytes& stream, kavo_info& info) {
    std::memset(&info, 0, sizeof info);
    info.struct_size = sizeof info;
    py::gil_scoped_release unlocked;
    return kavo_probe(stream.data(), stream.size(), &info);
}

// (result, info tuple or None, level list or None). Under the header's 28
// bytes there is no header to report: the result is the wanted size and
// the info None.
py::tuple probe(const py::object& data) {
    const Bytes stream(data);
    kavo_info info;
    const int64_t result = probeStream(stream, info);
    if (result < 0 || info.params.channels == 0)
        return py::make_tuple(result, py::none(), py::none());
    // The levels, coarsest first, as (step, begin, end, complete).
    std::vector<kavo_level> levels(size_t(info.levels > 0 ? info.levels : 0));
    size_t count = 0;
    int64_t listed;
    {
        py::gil_scoped_release unlocked;
        listed = kavo_levels(stream.data(), stream.size(), levels.data(), levels.size(), &count);
    }
    if (listed < 0) return py::make_tuple(listed, py::none(), py::none());
    py::list ranges;
    for (size_t i = 0; i < std::min(count, levels.size()); ++i)
        ranges.append(py::make_tuple(levels[i].step, levels[i].begin, levels[i].end,
                                     levels[i].complete != 0));
    return py::make_tuple(result, infoTuple(info), ranges);
}

// The samples of [begin, begin + length) at scale 1/2^shift: those whose
// position is a multiple of 2^shift, ceil((begin + length) / 2^k) - ceil(begin / 2^k).
uint64_t scaledSpan(int64_t begin, int64_t length, int32_t shift) {
    const int64_t step = int64_t(1) << shift;
    return uint64_t((begin + length + step - 1) / step - (begin + step - 1) / step);
}

// (result, array or None, info tuple or None), at scale 1/2^scaleShift, of
// the rectangle x, y, regionWidth, regionHeight of full-size positions
// (regionWidth 0: the whole image). The array is allocated from the probed
// header after the sample limit is checked, so a header that claims too
// many samples costs no memory. A scale the stream does not offer, or a
// rectangle that leaves the image or holds no sample at the scale, gives
// KAVO_ERROR_INVALID_ARGUMENT with the info, so that the caller can say
// what the stream offers.
py::tuple decompress(const py::object& data, int32_t threads, uint64_t maxSamples,
                     int32_t scaleShift, int32_t x, int32_t y, int32_t regionWidth,
                     int32_t regionHeight) {
    const Bytes stream(data);
    kavo_info info;
    int64_t result = probeStream(stream, info);
    if (result < 0 || info.params.channels == 0)
        return py::make_tuple(result, py::none(), py::none());
    const kavo_params& p = info.params;
    // Judged as the decoder does, before allocating: at the format's limit
    // (an empty plane counting as one sample) the header is malformed, past
    // the caller's the stream is refused.
    if (p.width < 0 || p.height < 0 || p.layers < 1 || p.channels < 1)
        return py::make_tuple(int64_t(KAVO_ERROR_MALFORMED), py::none(), py::none());
    const uint64_t counted = uint64_t(p.layers) * uint64_t(p.channels) *
                             uint64_t(p.width ? p.width : 1) * uint64_t(p.height ? p.height : 1);
    if (counted > uint64_t(INT32_MAX))
        return py::make_tuple(int64_t(KAVO_ERROR_MALFORMED), py::none(), py::none());
    if (scaleShift >= info.levels)
        return py::make_tuple(int64_t(KAVO_ERROR_INVALID_ARGUMENT), py::none(), infoTuple(info));
    // The image written: ceil(width / 2^k) x ceil(height / 2^k), or the
    // region's samples at the scale.
    const bool region = regionWidth != 0;
    uint64_t width = scaledSpan(0, p.width, scaleShift);
    uint64_t height = scaledSpan(0, p.height, scaleShift);
    if (region) {
        if (x < 0 || y < 0 || regionWidth < 1 || regionHeight < 1 ||
            int64_t(x) + regionWidth > p.width || int64_t(y) + regionHeight > p.height)
            return py::make_tuple(int64_t(KAVO_ERROR_INVALID_ARGUMENT), py::none(),
                                  infoTuple(info));
        width = scaledSpan(x, regionWidth, scaleShift);
        height = scaledSpan(y, regionHeight, scaleShift);
        if (width == 0 || height == 0)
            return py::make_tuple(int64_t(KAVO_ERROR_INVALID_ARGUMENT), py::none(),
                                  infoTuple(info));
    }
    // The limit counts the samples the decoder works on: the scaled image's
    // (the region's, when one is asked for), except for layouts decoded at
    // full size. The codec's own check counts the full image, so it is
    // given the limit only when the two agree.
    const bool fullSize = region ? decodesAtFullSize(p, 1) : decodesAtFullSize(p, scaleShift);
    const uint64_t worked = fullSize ? counted
                                     : uint64_t(p.layers) * uint64_t(p.channels) *
                                           (width ? width : 1) * (height ? height : 1);
    if (maxSamples && worked > maxSamples)
        return py::make_tuple(int64_t(KAVO_ERROR_LIMIT), py::none(), py::none());
    const uint64_t samples = uint64_t(p.layers) * uint64_t(p.channels) * width * height;

    std::vector<py::ssize_t> shape;
    if (p.layers > 1) shape.push_back(p.layers);
    shape.push_back(py::ssize_t(height));
    shape.push_back(py::ssize_t(width));
    if (p.layers > 1 || p.channels > 1) shape.push_back(p.channels);
    // Zero-filled (lazily, by the allocator), so that a preview the stream
    // holds too little of shows black rather than stale memory.
    const py::object zeros = py::module_::import("numpy").attr("zeros");
    py::array_t<uint8_t> image = zeros(py::tuple(py::cast(shape)), "uint8");
    uint8_t* target = image.mutable_data();
    kavo_options options = optionsOf(threads, fullSize ? maxSamples : 0);
    options.scale_shift = scaleShift;
    options.region_x = x;
    options.region_y = y;
    options.region_width = regionWidth;
    options.region_height = regionHeight;
    {
        py::gil_scoped_release unlocked;
        result = kavo_decompress(stream.data(), stream.size(), target, size_t(samples), 0, &info,
                                 &options);
    }
    if (result < 0) return py::make_tuple(result, py::none(), py::none());
    return py::make_tuple(result, image, infoTuple(info));
}

// A kavo_stream: the stream's bytes as they arrive, the image after each
// update. The image is copied out into a fresh array, so that the caller's
// array stays valid across later updates.
class Stream {
public:
    Stream(int32_t threads, uint64_t maxSamples) {
        const kavo_options options = optionsOf(threads, maxSamples);
        created_ = kavo_stream_create(&options, &stream_);
    }
    ~Stream() { kavo_stream_destroy(stream_); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // KAVO_OK, or the reason the decoder could not be made.
    int64_t created() const { return created_; }

    int64_t append(const py::object& data) {
        const Bytes bytes(data);
        py::gil_scoped_release unlocked;
        return kavo_stream_append(stream_, bytes.data(), bytes.size());
    }

    // (result, info tuple or None).
    py::tuple update() {
        kavo_info info;
        std::memset(&info, 0, sizeof info);
        info.struct_size = sizeof info;
        int64_t result;
        {
            py::gil_scoped_release unlocked;
            result = kavo_stream_update(stream_, &info);
        }
        if (result < 0 || info.params.channels == 0) return py::make_tuple(result, py::none());
        return py::make_tuple(result, infoTuple(info));
    }

    // The image shaped as decode's, or None before there is one.
    py::object image(const py::tuple& info) {
        size_t size = 0;
        const uint8_t* samples = kavo_stream_image(stream_, &size);
        if (!samples || info.is_none()) return py::none();
        const int32_t width = info[0].cast<int32_t>(), height = info[1].cast<int32_t>();
        const int32_t layers = info[2].cast<int32_t>(), channels = info[3].cast<int32_t>();
        std::vector<py::ssize_t> shape;
        if (layers > 1) shape.push_back(layers);
        shape.push_back(height);
        shape.push_back(width);
        if (layers > 1 || channels > 1) shape.push_back(channels);
        py::array_t<uint8_t> out(shape);
        if (size_t(out.size()) != size) return py::none();
        uint8_t* target = out.mutable_data();
        {
            py::gil_scoped_release unlocked;
            std::memcpy(target, samples, size);
        }
        return std::move(out);
    }

private:
    kavo_stream* stream_ = nullptr;
    int64_t created_ = KAVO_OK;
};

}  // namespace

PYBIND11_MODULE(_kavo, m) {
    m.doc() = "KAVO codec: the calls under the kavo package.";
    m.def("version", [] { return std::string(kavo_version_string()); });
    m.def("version_number", [] { return kavo_version_number(); });
    m.def("status_string", [](int64_t result) { return std::string(kavo_status_string(result)); });
    m.def("default_color_program", [] {
        size_t length = 0;
        const int32_t* p = kavo_default_color_program(&length);
        return std::vector<int32_t>(p, p + length);
    });
    m.def("rgb_color_program", [] { return rgbProgramOnce(); });
    m.def("compress", &compress, py::arg("image"), py::arg("width"), py::arg("height"),
          py::arg("layers"), py::arg("channels"), py::arg("quality"), py::arg("speed"),
          py::arg("chroma_scale"), py::arg("order"), py::arg("threads"));
    m.def("probe", &probe, py::arg("data"));
    m.def("decompress", &decompress, py::arg("data"), py::arg("threads"), py::arg("max_samples"),
          py::arg("scale_shift"), py::arg("x") = 0, py::arg("y") = 0, py::arg("width") = 0,
          py::arg("height") = 0);
    py::class_<Stream>(m, "Stream")
        .def(py::init<int32_t, uint64_t>(), py::arg("threads"), py::arg("max_samples"))
        .def("created", &Stream::created)
        .def("append", &Stream::append, py::arg("data"))
        .def("update", &Stream::update)
        .def("image", &Stream::image, py::arg("info"));
    m.attr("ORDER_PLANES") = int(OrderPlanes);
    m.attr("ORDER_BGR") = int(OrderBGR);
    m.attr("ORDER_RGB") = int(OrderRGB);
    m.attr("FORMAT_SAMPLE_LIMIT") = uint64_t(INT32_MAX);
}
