// PNG peer through the image library's encoder (libpng underneath), at a
// fast and at the default zlib level.
#include <opencv2/imgcodecs.hpp>

#include "codec.h"

namespace bench {
namespace {

// Codes PNG in memory through OpenCV at one zlib level. wantsRgb is false because OpenCV takes and
// returns colour samples in BGR order. The stream and the decoded image stay in members, and
// callers get views of them.
class PngCodec final : public Codec {
public:
    explicit PngCodec(int32_t level) : level_(level) {}
    std::string family() const override { return "PNG"; }
    std::string config() const override { return numbered("level ", level_); }
    bool lossless() const override { return true; }
    bool wantsRgb() const override { return false; }

    bool encode(const Pixels& image, int32_t, std::string& error) override {
        // Wraps the caller's pixels without copying. cv::Mat takes a non-const pointer, hence the
        // cast; imencode only reads them.
        const cv::Mat mat(image.height, image.width, CV_8UC3, const_cast<uint8_t*>(image.data));
        if (!cv::imencode(".png", mat, stream_, {cv::IMWRITE_PNG_COMPRESSION, level_})) {
            error = "imencode failed";
            return false;
        }
        return true;
    }
    std::span<const uint8_t> encoded() const override { return stream_; }

    const uint8_t* decode(std::span<const uint8_t> stream, int32_t width, int32_t height, int32_t,
                          std::string& error) override {
        const cv::Mat in(1, int(stream.size()), CV_8UC1, const_cast<uint8_t*>(stream.data()));
        samples_ = cv::imdecode(in, cv::IMREAD_COLOR);
        // imdecode reports failure with an empty matrix, which has 0 rows and so fails the height
        // test. Continuity matters because the caller gets a bare pointer and no row stride.
        if (samples_.rows != height || samples_.cols != width || !samples_.isContinuous()) {
            error = "imdecode failed";
            return nullptr;
        }
        return samples_.data;
    }

private:
    int32_t level_;
    std::vector<uint8_t> stream_;
    cv::Mat samples_;
};

}  // namespace

void addPng(CodecList& list, bool quick) {
    list.push_back(std::make_unique<PngCodec>(1));
    // Quick runs keep only level 1.
    if (!quick) list.push_back(std::make_unique<PngCodec>(6));
}

}  // namespace bench
