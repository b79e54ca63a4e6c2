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

#include "kavo/kavo.h"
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

// The fixed header alone, read without walking anything further: what the
// sample limit is judged on before a scan or a decode costs anything.
// KAVO_OK, 28 for a shorter input, or KAVO_ERROR_MALFORMED.
int64_t fixedHeader(const Bytes& stream, kavo::Header& header) {
    return kavo::decompress(nullptr, header, stream.data(), stream.size(), false);
}

// A decode's request: the scale 1/2^shift and a rectangle of full-size
// positions (width 0: the whole image).
struct View {
    int32_t shift = 0;
    int32_t x = 0, y = 0, width = 0, height = 0;
};

// The samples of [begin, begin + length) at scale 1/2^shift: those whose
// position is a multiple of 2^shift, ceil((begin + length) / 2^k) - ceil(begin / 2^k).
uint64_t scaledSpan(int64_t begin, int64_t length, int32_t shift) {
    const int64_t step = int64_t(1) << shift;
    return uint64_t((begin + length + step - 1) / step - (begin + step - 1) / step);
}

// Mosaic layouts (2 to 6) decode every scale, and every region, at full
// size: their finest level mixes the four phases into every sample.
bool decodesAtFullSize(int32_t layout, const View& view) {
    return (view.shift == 0 && view.width == 0) || (layout >= 2 && layout <= 6);
}

// What a decode of the view returns, judged from the fixed header: the
// array's width and height, and the result: KAVO_OK, or
// KAVO_ERROR_TYPE_MISMATCH, KAVO_ERROR_MALFORMED (at the format's limit, an
// empty plane counting as one sample, as the decoder judges it),
// KAVO_ERROR_INVALID_ARGUMENT (a scale the stream does not offer, a
// rectangle that leaves the image or holds no sample at the scale) or
// KAVO_ERROR_LIMIT: past maxSamples (0: none), counting the samples the
// decoder works on: the array's, except for layouts decoded at full size.
struct Judgement {
    int64_t result = KAVO_OK;
    uint64_t width = 0, height = 0;
};

Judgement judge(const kavo::Header& h, const View& view, uint64_t maxSamples) {
    Judgement j;
    if (h.isSigned != 0 || h.bitDepth > 8) return {KAVO_ERROR_TYPE_MISMATCH};
    if (h.width < 0 || h.height < 0 || h.layers < 1 || h.channels < 1)
        return {KAVO_ERROR_MALFORMED};
    const uint64_t planes = uint64_t(h.layers) * uint64_t(h.channels);
    const uint64_t counted =
        planes * uint64_t(h.width ? h.width : 1) * uint64_t(h.height ? h.height : 1);
    if (counted > uint64_t(INT32_MAX)) return {KAVO_ERROR_MALFORMED};
    if (view.shift >= kavo::levelCount(h)) return {KAVO_ERROR_INVALID_ARGUMENT};
    j.width = scaledSpan(0, h.width, view.shift);
    j.height = scaledSpan(0, h.height, view.shift);
    if (view.width != 0) {
        if (view.x < 0 || view.y < 0 || view.width < 1 || view.height < 1 ||
            int64_t(view.x) + view.width > h.width || int64_t(view.y) + view.height > h.height)
            return {KAVO_ERROR_INVALID_ARGUMENT};
        j.width = scaledSpan(view.x, view.width, view.shift);
        j.height = scaledSpan(view.y, view.height, view.shift);
        if (j.width == 0 || j.height == 0) return {KAVO_ERROR_INVALID_ARGUMENT};
    }
    const uint64_t worked = decodesAtFullSize(h.colorLayout, view)
                                ? counted
                                : planes * (j.width ? j.width : 1) * (j.height ? j.height : 1);
    if (maxSamples && worked > maxSamples) j.result = KAVO_ERROR_LIMIT;
    return j;
}

// (result, fields or None): the fixed header's width, height, layers,
// channels, bit depth, signedness, quality, chroma scale, colour layout and
// level count, read from its 28 bytes alone and without a check beyond the
// magic word, so at no cost whatever the header claims.
py::tuple header(const py::object& data) {
    const Bytes stream(data);
    kavo::Header h;
    const int64_t result = fixedHeader(stream, h);
    if (result != KAVO_OK) return py::make_tuple(result, py::none());
    return py::make_tuple(
        result, py::make_tuple(h.width, h.height, h.layers, h.channels, h.bitDepth, h.isSigned,
                               h.quality, h.chromaScale, h.colorLayout, kavo::levelCount(h)));
}

// (result, info tuple or None, level list or None). Under the header's 28
// bytes there is no header to report: the result is the wanted size and
// the info None. A header whose decode at scale 1/2^shift would pass
// maxSamples (0: none) is refused before the tables are walked.
py::tuple probe(const py::object& data, uint64_t maxSamples, int32_t shift) {
    const Bytes stream(data);
    kavo::Header header;
    View view;
    view.shift = shift;
    if (fixedHeader(stream, header) == KAVO_OK &&
        judge(header, view, maxSamples).result == KAVO_ERROR_LIMIT)
        return py::make_tuple(int64_t(KAVO_ERROR_LIMIT), py::none(), py::none());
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

// (result, array or None, (levels, width, height, colour layout) or None)
// of the view. Nothing is walked or allocated before the fixed header has
// passed the sample limit. The header's facts come with every result but
// the errors other than KAVO_ERROR_INVALID_ARGUMENT (a scale the stream
// does not offer, or a rectangle that leaves the image or holds no sample
// at the scale), so that the caller can say what the stream offers. With completeOnly, a prefix
// that does not hold every level the scale needs gives its wanted size and no array, learnt from a
// scan of the level tables and without decoding.
py::tuple decompress(const py::object& data, int32_t threads, uint64_t maxSamples, const View& view,
                     bool completeOnly) {
    const Bytes stream(data);
    kavo::Header h;
    int64_t result = fixedHeader(stream, h);
    if (result != KAVO_OK) return py::make_tuple(result, py::none(), py::none());
    const Judgement j = judge(h, view, maxSamples);
    const py::tuple facts = py::make_tuple(kavo::levelCount(h), h.width, h.height, h.colorLayout);
    if (j.result == KAVO_ERROR_INVALID_ARGUMENT) return py::make_tuple(j.result, py::none(), facts);
    if (j.result != KAVO_OK) return py::make_tuple(j.result, py::none(), py::none());

    kavo_options options =
        optionsOf(threads, decodesAtFullSize(h.colorLayout, view) ? maxSamples : 0);
    options.scale_shift = view.shift;
    if (completeOnly) {
        kavo_options scan = options;
        scan.scan_only = 1;
        {
            py::gil_scoped_release unlocked;
            result = kavo_decompress(stream.data(), stream.size(), nullptr, 0, 0, nullptr, &scan);
        }
        if (result < 0) return py::make_tuple(result, py::none(), py::none());
        if (result > 0) return py::make_tuple(result, py::none(), facts);
    }
    options.region_x = view.x;
    options.region_y = view.y;
    options.region_width = view.width;
    options.region_height = view.height;

    std::vector<py::ssize_t> shape;
    if (h.layers > 1) shape.push_back(h.layers);
    shape.push_back(py::ssize_t(j.height));
    shape.push_back(py::ssize_t(j.width));
    if (h.layers > 1 || h.channels > 1) shape.push_back(h.channels);
    // Zero-filled (lazily, by the allocator), so that a preview the stream
    // holds too little of shows black rather than stale memory.
    const py::object zeros = py::module_::import("numpy").attr("zeros");
    py::array_t<uint8_t> image = zeros(py::tuple(py::cast(shape)), "uint8");
    uint8_t* target = image.mutable_data();
    const size_t samples = size_t(image.size());
    {
        py::gil_scoped_release unlocked;
        result =
            kavo_decompress(stream.data(), stream.size(), target, samples, 0, nullptr, &options);
    }
    if (result < 0) return py::make_tuple(result, py::none(), py::none());
    return py::make_tuple(result, image, facts);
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
    m.def("header", &header, py::arg("data"));
    m.def("probe", &probe, py::arg("data"), py::arg("max_samples"), py::arg("scale_shift"));
    m.def(
        "decompress",
        [](const py::object& data, int32_t threads, uint64_t maxSamples, int32_t shift, int32_t x,
           int32_t y, int32_t width, int32_t height, bool completeOnly) {
            return decompress(data, threads, maxSamples, View{shift, x, y, width, height},
                              completeOnly);
        },
        py::arg("data"), py::arg("threads"), py::arg("max_samples"), py::arg("scale_shift"),
        py::arg("x"), py::arg("y"), py::arg("width"), py::arg("height"), py::arg("complete_only"));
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
