// Compresses a synthetic picture in memory, decodes a prefix of the stream
// (a blurrier preview, plus the byte count wanted to read on) and then
// the whole stream, and checks that lossless coding gave back every sample.
#include <kavo/kavo.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int32_t Width = 320;
constexpr int32_t Height = 240;
constexpr int32_t Channels = 3;

// Smooth colour ramps with a few sharp edges, blue-green-red interleaved.
std::vector<uint8_t> makePicture() {
    std::vector<uint8_t> image(size_t(Width) * Height * Channels);
    for (int32_t y = 0; y < Height; ++y) {
        for (int32_t x = 0; x < Width; ++x) {
            uint8_t* pixel = &image[(size_t(y) * Width + x) * Channels];
            const bool square = ((x / 40) + (y / 40)) % 2 == 0;
            pixel[0] = uint8_t((x * 255) / (Width - 1));
            pixel[1] = uint8_t(square ? 200 - y / 2 : 40 + y / 3);
            pixel[2] = uint8_t(((x + y) * 3) & 0xFF);
        }
    }
    return image;
}

// Decodes the first `bytes` bytes of the stream into `image`.
int64_t decode(const std::vector<uint8_t>& stream, size_t bytes, std::vector<uint8_t>& image) {
    kavo::Header header;
    const int64_t probe = kavo::decompress(nullptr, header, stream.data(), bytes, false);
    if (probe != kavo::StatusOk) return probe;
    image.assign(size_t(header.width) * header.height * header.channels * header.layers, 0);
    return kavo::decompress(image.data(), header, stream.data(), bytes, false);
}

}  // namespace

int main() {
    std::printf("KAVO library %s\n", kavo::version());
    const std::vector<uint8_t> picture = makePicture();

    kavo::Header header(Width, Height, 1, Channels, 0, 1024, 1, 7, kavo::LiftLinear, 0,
                        kavo::EncoderContext, kavo::LayoutBGR);
    // compressBound bytes hold the stream whatever the samples; 0 means
    // that the header or the program is refused.
    const kavo::ColorTransformProgram& program = kavo::defaultColorProgram();
    std::vector<uint8_t> stream(kavo::compressBound(header, &program));
    if (stream.empty()) {
        std::fprintf(stderr, "the header or the colour program is refused\n");
        return 1;
    }
    const int64_t size =
        kavo::compress(picture.data(), header, stream.data(), stream.size(), &program);
    if (size <= 0) {
        std::fprintf(stderr, "compress failed: %lld\n", static_cast<long long>(size));
        return 1;
    }
    stream.resize(size_t(size));
    std::printf("image: %d x %d, %zu bytes; stream: %lld bytes\n", Width, Height, picture.size(),
                static_cast<long long>(size));

    // A prefix holds the coarse levels only: it decodes to a full-size,
    // blurrier image and reports how many bytes would bring more detail.
    std::vector<uint8_t> preview;
    const size_t prefix = stream.size() / 4;
    const int64_t wanted = decode(stream, prefix, preview);
    if (wanted <= 0) {
        std::fprintf(stderr, "prefix of %zu bytes: expected a wantedSize, got %lld\n", prefix,
                     static_cast<long long>(wanted));
        return 1;
    }
    std::printf("prefix: %zu bytes decoded, wantedSize %lld\n", prefix,
                static_cast<long long>(wanted));

    std::vector<uint8_t> decoded;
    const int64_t result = decode(stream, stream.size(), decoded);
    if (result != kavo::StatusOk) {
        std::fprintf(stderr, "decompress failed: %lld\n", static_cast<long long>(result));
        return 1;
    }
    if (decoded != picture) {
        std::fprintf(stderr, "lossless round trip changed the image\n");
        return 1;
    }
    std::printf("whole stream: %zu bytes decoded, identical to the input\n", stream.size());
    return 0;
}
