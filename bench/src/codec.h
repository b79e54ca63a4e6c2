// The common face of every codec under test: one configuration of one codec
// that encodes an 8-bit three-channel image and decodes it again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace bench {

// An interleaved 8-bit image, three channels a pixel, rows without padding.
struct Pixels {
    const uint8_t* data = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    size_t bytes() const { return size_t(width) * size_t(height) * 3; }
};

// A growable byte buffer whose new bytes are left uninitialised, so that
// sizing an output buffer costs no memset.
class RawBuffer {
public:
    uint8_t* reserve(size_t size) {
        if (size > capacity_) {
            data_.reset(new uint8_t[size]);
            capacity_ = size;
        }
        return data_.get();
    }
    uint8_t* data() const { return data_.get(); }
    size_t capacity() const { return capacity_; }

private:
    std::unique_ptr<uint8_t[]> data_;
    size_t capacity_ = 0;
};

class Codec {
public:
    virtual ~Codec() = default;

    // Codec family ("KAVO", "JPEG XL") and the configuration ("lossless s1").
    virtual std::string family() const = 0;
    virtual std::string config() const = 0;
    // True when decoding must give back the input samples exactly.
    virtual bool lossless() const = 0;
    // True when the codec can spread one image over several threads.
    virtual bool threaded() const { return false; }
    // True when the codec takes red-green-blue samples; otherwise it gets the
    // blue-green-red samples that the image loader produced.
    virtual bool wantsRgb() const { return true; }

    // Encodes the image; the stream stays in the codec until the next call.
    // Returns false with a message in error on failure.
    virtual bool encode(const Pixels& image, int32_t threads, std::string& error) = 0;
    virtual std::span<const uint8_t> encoded() const = 0;

    // Decodes a stream of this codec into width x height x 3 samples owned by
    // the codec (valid until the next call); null with a message on failure.
    virtual const uint8_t* decode(std::span<const uint8_t> stream, int32_t width, int32_t height,
                                  int32_t threads, std::string& error) = 0;
};

// prefix followed by the number, for configuration names.
inline std::string numbered(const char* prefix, int32_t number) {
    std::string name(prefix);
    name += std::to_string(number);
    return name;
}

using CodecList = std::vector<std::unique_ptr<Codec>>;

// Factories, one a codec family; quick gives a couple of configurations.
void addKavo(CodecList& list, bool quick);
void addQoi(CodecList& list, bool quick);
void addPng(CodecList& list, bool quick);
void addWebp(CodecList& list, bool quick);
void addJxl(CodecList& list, bool quick);
void addJ2k(CodecList& list, bool quick);
void addJpeg(CodecList& list, bool quick);

// KAVO configurations used by the scaling runs.
std::unique_ptr<Codec> makeKavo(int32_t quality, int32_t chromaScale, int32_t speed);

}  // namespace bench
