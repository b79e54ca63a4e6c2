// kavo's image files: colour files of every format and orientation give
// KAVO_comp's stream; grey, grey with alpha, colour and colour with alpha
// keep their channels and order through encode and decode, whatever layout
// the stream has; a size the codec refuses is refused from the file's
// header by both tools, at once and in little memory; deeper samples are
// refused; and the libraries' messages never reach the terminal.
#include <algorithm>
#include <cstring>
#include <sstream>

#include <kavo/kavo_c.h>
#include <tiffio.h>
#include <zlib.h>
#include <opencv2/imgcodecs.hpp>

#include "cli_support.h"

namespace cli {
namespace {

const std::string kavoTool = KAVO_TOOL_PATH;

// Samples in the order image files keep them: grey, grey and alpha,
// red-green-blue, red-green-blue and alpha.
struct Samples {
    int width = 0, height = 0, channels = 0;
    std::vector<uint8_t> data;
    bool operator==(const Samples& o) const {
        return width == o.width && height == o.height && channels == o.channels && data == o.data;
    }
};

Samples noise(int width, int height, int channels, uint32_t seed) {
    const cv::Mat m = noiseImage(height, width, seed, channels);
    return {width, height, channels,
            std::vector<uint8_t>(m.data, m.data + m.total() * m.elemSize())};
}

Samples swappedRedAndBlue(Samples s) {
    if (s.channels >= 3)
        for (size_t i = 0; i < s.data.size(); i += size_t(s.channels))
            std::swap(s.data[i], s.data[i + 2]);
    return s;
}

const char* pillowMode(int channels) {
    static const char* const modes[] = {"L", "LA", "RGB", "RGBA"};
    return modes[channels - 1];
}

std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

void put(std::vector<uint8_t>& out, uint32_t value, int bytes, bool bigEndian) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(uint8_t(value >> (8 * (bigEndian ? bytes - 1 - i : i))));
}

// An 8-bit TIFF written by libtiff: in tiles of 16 x 16 or in strips of 5
// rows, the channels interleaved or one plane each. height claimed (when
// above the samples' height) makes a header for a taller image of which
// only the first strip is written.
void writeTiff(const std::string& name, const Samples& s, bool tiled, bool planes,
               uint32_t claimedWidth = 0, uint32_t claimedHeight = 0) {
    TIFF* t = TIFFOpen(name.c_str(), "w");
    ASSERT_NE(t, nullptr);
    const uint32_t width = claimedWidth ? claimedWidth : uint32_t(s.width);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, claimedHeight ? claimedHeight : uint32_t(s.height));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, s.channels);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, s.channels < 3 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, planes ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    const int tile = 16, c = s.channels, planeCount = planes ? c : 1, perPixel = planes ? 1 : c;
    const auto sample = [&](int x, int y, int channel) {
        return x < s.width && y < s.height ? s.data[size_t((y * s.width + x) * c + channel)] : 0;
    };
    if (claimedHeight) {
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 1);
        std::vector<uint8_t> row(size_t(width) * size_t(c));
        TIFFWriteEncodedStrip(t, 0, row.data(), tmsize_t(row.size()));
    } else if (tiled) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, tile);
        TIFFSetField(t, TIFFTAG_TILELENGTH, tile);
        std::vector<uint8_t> buffer(size_t(tile * tile * perPixel));
        for (int p = 0; p < planeCount; ++p)
            for (int y0 = 0; y0 < s.height; y0 += tile)
                for (int x0 = 0; x0 < s.width; x0 += tile) {
                    for (int i = 0; i < tile * tile * perPixel; ++i)
                        buffer[size_t(i)] = sample(x0 + i / perPixel % tile,
                                                   y0 + i / perPixel / tile, planes ? p : i % c);
                    TIFFWriteTile(t, buffer.data(), uint32_t(x0), uint32_t(y0), 0, uint16_t(p));
                }
    } else {
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 5);
        std::vector<uint8_t> row(size_t(s.width * perPixel));
        for (int p = 0; p < planeCount; ++p)
            for (int y = 0; y < s.height; ++y) {
                for (int i = 0; i < s.width * perPixel; ++i)
                    row[size_t(i)] = sample(i / perPixel, y, planes ? p : i % c);
                TIFFWriteScanline(t, row.data(), uint32_t(y), uint16_t(p));
            }
    }
    TIFFClose(t);
}

// A stream of the samples coded in process, lossless, with the layout and
// the compressor tool's colour program or none.
std::vector<uint8_t> libraryStream(const Samples& s, int32_t layout, bool program) {
    kavo_params p;
    kavo_params_preset(&p, s.width, s.height, s.channels, 1024, 1);
    p.color_layout = layout;
    p.color_program = program ? kavo_default_color_program(&p.color_program_length) : nullptr;
    if (!program) p.color_program_length = 0;
    std::vector<uint8_t> out(kavo_compress_bound(&p));
    const int64_t n =
        kavo_compress(&p, s.data.data(), s.data.size(), out.data(), out.size(), nullptr);
    EXPECT_GT(n, 0);
    out.resize(size_t(std::max<int64_t>(n, 0)));
    return out;
}

// The library's own decode of a stream file, and its layout.
Samples libraryDecode(const std::string& streamFile, int32_t* layout = nullptr) {
    const std::string bytes = readFile(streamFile);
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    kavo_info info{};
    info.struct_size = sizeof info;
    if (kavo_probe(data, bytes.size(), &info) != KAVO_OK) return {};
    Samples s{info.params.width, info.params.height, info.params.channels, {}};
    s.data.resize(size_t(s.width) * size_t(s.height) * size_t(s.channels));
    EXPECT_EQ(
        kavo_decompress(data, bytes.size(), s.data.data(), s.data.size(), 0, nullptr, nullptr),
        KAVO_OK);
    if (layout) *layout = info.params.color_layout;
    return s;
}

class ImageFiles : public CliTest {
protected:
    ToolRun kavo(const std::vector<std::string>& args, const std::string& prefix = "") const {
        return run(dir_, kavoTool, args, prefix);
    }

    // A file for Pillow to write: the samples in the mode of their channel
    // count, or as "P" (quantised to a palette) or "CMYK" (converted from
    // colour), saved with the keyword arguments given (exif(N) is Exif data
    // of orientation N).
    struct PillowFile {
        std::string name;
        Samples samples;
        std::string mode, options;
    };
    void pillowSave(const std::vector<PillowFile>& files) const {
        std::string list;
        for (size_t i = 0; i < files.size(); ++i) {
            const PillowFile& f = files[i];
            const std::string raw = path("raw" + std::to_string(i));
            writeFile(raw, f.samples.data);
            list += path(f.name) + "\t" +
                    (f.mode.empty() ? pillowMode(f.samples.channels) : f.mode) + "\t" +
                    std::to_string(f.samples.width) + "\t" + std::to_string(f.samples.height) +
                    "\t" + raw + "\t" + f.options + "\n";
        }
        writeFile(path("save.tsv"), bytesOf(list));
        const char* script =
            "import sys\n"
            "from PIL import Image\n"
            "def exif(o):\n"
            "    e = Image.Exif(); e[0x0112] = o; return e.tobytes()\n"
            "for line in open(sys.argv[1]).read().splitlines():\n"
            "    name, mode, w, h, raw, options = line.split('\\t')\n"
            "    base = 'RGB' if mode in ('P', 'CMYK') else mode\n"
            "    image = Image.frombytes(base, (int(w), int(h)), open(raw, 'rb').read())\n"
            "    if mode == 'P': image = image.quantize(64)\n"
            "    if mode == 'CMYK': image = image.convert('CMYK')\n"
            "    image.save(name, **eval('dict(' + options + ')'))\n";
        const ToolRun r = run(dir_, "/usr/bin/python3", {"-c", script, path("save.tsv")});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // The samples Pillow reads from each file (channels 0 for a mode that
    // is none of L, LA, RGB and RGBA).
    std::vector<Samples> pillowLoad(const std::vector<std::string>& files) const {
        const char* script =
            "import sys\n"
            "from PIL import Image\n"
            "for name in sys.argv[1:]:\n"
            "    image = Image.open(name)\n"
            "    open(name + '.raw', 'wb').write(image.tobytes())\n"
            "    modes = ['', 'L', 'LA', 'RGB', 'RGBA']\n"
            "    print(modes.index(image.mode) if image.mode in modes else 0, *image.size)\n";
        std::vector<std::string> args = {"-c", script};
        args.insert(args.end(), files.begin(), files.end());
        const ToolRun r = run(dir_, "/usr/bin/python3", args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<Samples> loaded;
        std::istringstream lines(r.out);
        for (const std::string& file : files) {
            Samples s;
            lines >> s.channels >> s.width >> s.height;
            const std::string raw = readFile(file + ".raw");
            s.data.assign(raw.begin(), raw.end());
            loaded.push_back(s);
        }
        return loaded;
    }
};

TEST_F(ImageFiles, ColourFilesOfEveryFormatGiveTheCompressorsStream) {
    const cv::Mat bgr = noiseImage(37, 53, 1);
    const Samples rgb = swappedRedAndBlue(noise(53, 37, 3, 1));
    std::vector<std::string> files;
    for (const auto& [name, params] : std::vector<std::pair<std::string, std::vector<int>>>{
             {"cv.png", {}},
             {"cv.jpg", {}},
             {"progressive.jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, 1}},
             {"lossless.webp", {}},
             {"lossy.webp", {cv::IMWRITE_WEBP_QUALITY, 80}},
             {"cv.tif", {}},
             {"cv.bmp", {}},
             {"cv.ppm", {}},
             {"cv.ras", {}},
             {"cv.jp2", {}}}) {
        ASSERT_TRUE(cv::imwrite(path(name), bgr, params)) << name;
        files.push_back(name);
    }
    std::vector<PillowFile> pillow = {{"palette.png", rgb, "P", ""}, {"cmyk.jpg", rgb, "CMYK", ""}};
    for (int o = 2; o <= 8; ++o) {
        const std::string n = std::to_string(o);
        pillow.push_back({"turned" + n + ".jpg", rgb, "", "exif=exif(" + n + "), quality=90"});
        pillow.push_back({"turned" + n + ".png", rgb, "", "exif=exif(" + n + ")"});
        pillow.push_back({"turned" + n + ".tif", rgb, "", "tiffinfo={274: " + n + "}"});
    }
    pillowSave(pillow);
    for (const PillowFile& f : pillow) files.push_back(f.name);
    writeTiff(path("tiled.tif"), rgb, true, false);
    writeTiff(path("planes.tif"), rgb, false, true);
    writeTiff(path("tiled-planes.tif"), rgb, true, true);
    files.insert(files.end(), {"tiled.tif", "planes.tif", "tiled-planes.tif"});

    for (const std::string& name : files) {
        SCOPED_TRACE(name);
        ASSERT_EQ(comp({path(name), path(name + ".ref")}).status, 0);
        const ToolRun r = kavo({"encode", path(name), "-o", path(name + ".kavo")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, name == "cmyk.jpg" ? "kavo: warning: " + path(name) +
                                                  ": CMYK converted to red-green-blue\n"
                                            : "");
        EXPECT_EQ(readFile(path(name + ".kavo")), readFile(path(name + ".ref")));
    }
}

// Grey and grey with alpha become plain planes, colour and colour with
// alpha blue-green-red planes (alpha the fourth): the library decodes the
// file's samples in that order.
TEST_F(ImageFiles, EncodeKeepsEveryChannelCountInItsOrder) {
    std::vector<PillowFile> pillow;
    std::vector<std::string> tiffs;
    for (int c = 1; c <= 4; ++c) {
        const Samples s = noise(23, 17, c, uint32_t(c));
        const std::string n = std::to_string(c);
        pillow.push_back({"c" + n + ".png", s, "", ""});
        pillow.push_back({"c" + n + ".tif", s, "", ""});
        if (c >= 3) pillow.push_back({"c" + n + ".webp", s, "", "lossless=True, exact=True"});
        writeTiff(path("c" + n + "-tiled.tif"), s, true, c > 1);
        tiffs.push_back("c" + n + "-tiled.tif");
    }
    pillowSave(pillow);
    std::vector<std::string> files = tiffs;
    for (const PillowFile& f : pillow) files.push_back(f.name);
    for (const std::string& name : files) {
        SCOPED_TRACE(name);
        const int c = name[1] - '0';
        const ToolRun r = kavo({"encode", path(name), "-o", path(name + ".kavo")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        int32_t layout = -1;
        const Samples decoded = libraryDecode(path(name + ".kavo"), &layout);
        EXPECT_EQ(layout, c >= 3 ? KAVO_LAYOUT_BGR : KAVO_LAYOUT_PLANES);
        EXPECT_TRUE(decoded == swappedRedAndBlue(noise(23, 17, c, uint32_t(c))));
    }
}

// Streams of 1 to 4 channels in each layout: blue-green-red ones (as kavo
// encode and OpenCV callers write them) have red and blue exchanged,
// red-green-blue ones (as Pillow writes them) and plain planes are written
// as they are, in every format that holds the channels; WebP turns grey
// into colour, and JPEG drops alpha with a warning.
TEST_F(ImageFiles, DecodeWritesEveryLayoutInFileOrder) {
    struct Stream {
        int channels;
        int32_t layout;
        bool program;
    };
    const std::vector<Stream> streams = {
        {1, KAVO_LAYOUT_PLANES, false}, {2, KAVO_LAYOUT_PLANES, false},
        {3, KAVO_LAYOUT_PLANES, false}, {3, KAVO_LAYOUT_RGB, false},
        {3, KAVO_LAYOUT_BGR, true},     {4, KAVO_LAYOUT_PLANES, false},
        {4, KAVO_LAYOUT_RGB, false},    {4, KAVO_LAYOUT_BGR, true},
        {4, KAVO_LAYOUT_BGR, false}};
    std::vector<std::string> outputs;
    std::vector<Samples> expected;
    for (size_t i = 0; i < streams.size(); ++i) {
        const Stream& st = streams[i];
        const std::string name = path("s") + std::to_string(i) + ".kavo";
        writeFile(name,
                  libraryStream(noise(19, 13, st.channels, uint32_t(i)), st.layout, st.program));
        const Samples decoded = libraryDecode(name);
        const Samples inFile = st.layout == KAVO_LAYOUT_BGR ? swappedRedAndBlue(decoded) : decoded;
        std::vector<std::string> formats = {"png", "tif", "webp"};
        if (st.channels == 1 || st.channels == 3) formats.push_back("bmp");  // through OpenCV
        for (const std::string& format : formats) {
            SCOPED_TRACE(name + " " + format);
            const std::string out = name + "." + format;
            const ToolRun r = kavo({"decode", name, "-o", out});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out + r.err, "");
            outputs.push_back(out);
            Samples want = inFile;
            if (format == "webp" && st.channels < 3) {  // grey in every colour
                want.channels += 2;
                want.data.clear();
                for (size_t p = 0; p < inFile.data.size(); p += size_t(st.channels)) {
                    want.data.insert(want.data.end(), 3, inFile.data[p]);
                    if (st.channels == 2) want.data.push_back(inFile.data[p + 1]);
                }
            }
            expected.push_back(want);
        }
    }
    const std::vector<Samples> loaded = pillowLoad(outputs);
    for (size_t i = 0; i < outputs.size(); ++i) EXPECT_TRUE(loaded[i] == expected[i]) << outputs[i];

    const ToolRun r = kavo({"decode", path("s6.kavo"), "--format", "jpg", "-d", path("jpeg")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "kavo: warning: " + path("s6.kavo") + ": alpha dropped: JPEG holds none\n");
    const Samples jpeg = pillowLoad({path("jpeg/s6.jpg")})[0];
    EXPECT_EQ(jpeg.channels, 3);
    EXPECT_EQ(jpeg.width, 19);
}

// Small files whose headers claim 30000 x 30000 pixels: both tools refuse
// them before decoding anything, within an address space far below the
// 2.7 GB the pixels would take.
TEST_F(ImageFiles, SizesTheCodecRefusesAreRefusedFromTheHeader) {
    const cv::Mat small = noiseImage(8, 8, 2);
    std::vector<uint8_t> png, jpeg, webp;
    ASSERT_TRUE(cv::imencode(".png", small, png));
    ASSERT_TRUE(cv::imencode(".jpg", small, jpeg));
    ASSERT_TRUE(cv::imencode(".webp", small, webp));
    // PNG: the header chunk's size and its CRC.
    for (int i = 0; i < 2; ++i) std::memcpy(&png[size_t(16 + 4 * i)], "\x00\x00\x75\x30", 4);
    const uint32_t crc = uint32_t(crc32(0, png.data() + 12, 17));
    for (int i = 0; i < 4; ++i) png[size_t(29 + i)] = uint8_t(crc >> (24 - 8 * i));
    // JPEG: the frame header's rows and columns.
    for (size_t i = 2; i + 9 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            for (int k = 0; k < 2; ++k) std::memcpy(&jpeg[i + 5 + size_t(2 * k)], "\x75\x30", 2);
            break;
        }
    // WebP: an extended header with a 30000 x 30000 canvas before the image.
    std::vector<uint8_t> extended = bytesOf("RIFF");
    put(extended, uint32_t(webp.size() + 18 - 8), 4, false);
    for (const char* part : {"WEBP", "VP8X"}) extended.insert(extended.end(), part, part + 4);
    put(extended, 10, 4, false);
    put(extended, 0, 4, false);
    put(extended, 29999, 3, false);
    put(extended, 29999, 3, false);
    extended.insert(extended.end(), webp.begin() + 12, webp.end());
    // BMP: the file and information headers alone.
    std::vector<uint8_t> bmp = bytesOf("BM");
    for (const uint32_t field : {54u, 0u, 54u, 40u, 30000u, 30000u}) put(bmp, field, 4, false);
    put(bmp, 1, 2, false);
    put(bmp, 24, 2, false);
    bmp.resize(54);
    writeFile(path("huge.png"), png);
    writeFile(path("huge.jpg"), jpeg);
    writeFile(path("huge.webp"), extended);
    writeFile(path("huge.bmp"), bmp);
    writeFile(path("huge.ppm"), bytesOf("P6\n30000 30000\n255\n" + std::string(64, 'x')));
    writeFile(path("huge.hdr"),
              bytesOf("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 30000 +X 30000\n" +
                      std::string(64, 'x')));
    // Sun raster: magic, width, height, depth, then the rest of its header.
    std::vector<uint8_t> raster;
    for (const uint32_t field : {0x59A66A95u, 30000u, 30000u, 24u, 0u, 1u, 0u, 0u})
        put(raster, field, 4, true);
    writeFile(path("huge.ras"), raster);
    // A bare JPEG 2000 codestream: its start and the image and tile sizes.
    std::vector<uint8_t> codestream = {0xFF, 0x4F, 0xFF, 0x51, 0, 47, 0, 0};
    for (const uint32_t field : {30000u, 30000u, 0u, 0u, 30000u, 30000u, 0u, 0u})
        put(codestream, field, 4, true);
    put(codestream, 3, 2, true);
    for (int c = 0; c < 3; ++c) codestream.insert(codestream.end(), {7, 1, 1});
    writeFile(path("huge.j2k"), codestream);
    writeTiff(path("huge.tif"), noise(8, 1, 3, 3), false, false, 30000, 30000);

    const std::string limit = "ulimit -v 1000000; ";
    for (const std::string name : {"huge.png", "huge.jpg", "huge.webp", "huge.tif", "huge.bmp",
                                   "huge.ppm", "huge.hdr", "huge.ras", "huge.j2k"}) {
        SCOPED_TRACE(name);
        const std::string in = path(name);
        ToolRun r = comp({in, path("c.kavo")}, limit);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Image " + in +
                             " is too large: 30000 x 30000 pixels of 3 samples reach the limit of "
                             "2147483648 samples\n");
        r = kavo({"encode", in, "-o", path("k.kavo")}, limit);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "kavo: " + in +
                             ": is too large: 30000 x 30000 pixels reach the limit of 2147483648 "
                             "samples\n");
        EXPECT_FALSE(exists(path("c.kavo")) || exists(path("k.kavo")));
    }
}

TEST_F(ImageFiles, DeeperSamplesAreRefusedNotReduced) {
    cv::Mat deep(6, 7, CV_16UC3, cv::Scalar(1000, 20000, 65535));
    ASSERT_TRUE(cv::imwrite(path("deep.png"), deep));
    ASSERT_TRUE(cv::imwrite(path("deep.tif"), deep));
    ASSERT_TRUE(cv::imwrite(path("deep.pgm"), cv::Mat(6, 7, CV_16UC1, cv::Scalar(300))));
    const cv::Mat floating(6, 7, CV_32FC3, cv::Scalar(0.25, 0.5, 1.0));
    ASSERT_TRUE(cv::imwrite(path("float.pfm"), floating));
    ASSERT_TRUE(cv::imwrite(path("float.hdr"), floating));
    for (const auto& [name, bits] : std::vector<std::pair<std::string, int>>{{"deep.png", 16},
                                                                             {"deep.tif", 16},
                                                                             {"deep.pgm", 16},
                                                                             {"float.pfm", 32},
                                                                             {"float.hdr", 32}}) {
        SCOPED_TRACE(name);
        const ToolRun r = kavo({"encode", path(name)});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "kavo: " + path(name) + ": has " + std::to_string(bits) +
                             "-bit samples; kavo encodes 8-bit images only\n");
        EXPECT_EQ(entries().size(), 5u);
    }
}

// Each failure is one line in kavo's words, whatever library read the file;
// a library's warnings (a JPEG cut short decodes, its missing part grey)
// print nothing. A missing file is worded the same by encode and decode.
TEST_F(ImageFiles, LibraryMessagesNeverReachTheTerminal) {
    const cv::Mat image = noiseImage(64, 64, 4);
    std::vector<uint8_t> png, jpeg, tiff, webp, bmp;
    ASSERT_TRUE(cv::imencode(".png", image, png));
    ASSERT_TRUE(cv::imencode(".bmp", image, bmp));
    ASSERT_TRUE(cv::imencode(".jpg", image, jpeg));
    ASSERT_TRUE(cv::imencode(".tif", image, tiff));
    ASSERT_TRUE(cv::imencode(".webp", image, webp));
    // A PNG cut inside its header chunk is still a PNG (OpenCV's libpng
    // would print its own lines for it).
    writeFile(path("short.png"), std::vector<uint8_t>(png.begin(), png.begin() + 20));
    png[png.size() - 20] ^= 0x55;  // inside the last image data chunk: its CRC fails
    writeFile(path("crc.png"), png);
    jpeg.resize(jpeg.size() * 2 / 3);
    writeFile(path("cut-jpg.jpg"), jpeg);
    tiff.resize(tiff.size() / 2);
    writeFile(path("cut-tif.tif"), tiff);
    webp.resize(webp.size() / 2);
    writeFile(path("cut-webp.webp"), webp);
    bmp.resize(bmp.size() / 2);  // OpenCV itself prints on std::cerr for this one
    writeFile(path("cut-bmp.bmp"), bmp);
    writeFile(path("junk.png.txt"), bytesOf(std::string(100, 'j')));
    const std::string stream = path("s.kavo");
    writeFile(stream, libraryStream(noise(9, 9, 3, 5), KAVO_LAYOUT_BGR, true));

    struct Case {
        std::vector<std::string> args;
        std::string name, message;  // the one line expected; none when empty
    };
    const std::vector<Case> cases = {
        {{"encode", path("crc.png")}, "crc.png", "cannot be read as an image: damaged PNG: "},
        {{"encode", path("short.png")}, "short.png", "cannot be read as an image: damaged PNG: "},
        {{"encode", path("cut-jpg.jpg")}, "", ""},
        {{"encode", path("cut-tif.tif")},
         "cut-tif.tif",
         "cannot be read as an image: damaged TIFF: "},
        {{"encode", path("cut-webp.webp")},
         "cut-webp.webp",
         "cannot be read as an image: damaged WebP: "},
        {{"encode", path("cut-bmp.bmp")}, "cut-bmp.bmp", "cannot be read as an image: damaged BMP"},
        {{"encode", path("junk.png.txt")},
         "junk.png.txt",
         "cannot be read as an image: not a PNG, JPEG, WebP or TIFF file, nor one OpenCV "
         "reads"},
        {{"encode", path("missing.png")}, "missing.png", "No such file or directory"},
        {{"decode", path("missing.kavo")}, "missing.kavo", "No such file or directory"},
        {{"decode", stream, "--format", "bmp"}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        const ToolRun r = kavo(c.args);
        EXPECT_EQ(r.status, c.name.empty() ? 0 : 1);
        EXPECT_EQ(r.out, "");
        if (c.name.empty()) {
            EXPECT_EQ(r.err, "");
            continue;
        }
        const std::string start = "kavo: " + path(c.name) + ": " + c.message;
        EXPECT_EQ(r.err.substr(0, start.size()), start) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.back(), '\n');
    }
}

}  // namespace
}  // namespace cli
