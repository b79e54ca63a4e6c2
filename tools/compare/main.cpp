// kavo_compare: compares an original image with its decoded copy, as the
// image library loads both (8-bit blue-green-red), and prints one summary
// line: the stream size and bits per pixel when a stream file is given, then
// "exact" for identical samples or the peak signal-to-noise ratio.
#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "quiet_library.h"

namespace {

cv::Mat load(const std::string& name) {
    try {
        const kavo_tools::QuietStandardError quiet;
        return cv::imread(name, cv::IMREAD_COLOR);
    } catch (const std::exception&) {
        return cv::Mat();
    }
}

// "exact", or the PSNR in dB over all samples.
std::string difference(const cv::Mat& a, const cv::Mat& b) {
    const double squared = cv::norm(a, b, cv::NORM_L2SQR);
    if (squared == 0) return "exact";
    const double mse = squared / (double(a.total()) * a.channels());
    std::ostringstream text;
    text << "PSNR " << std::fixed << std::setprecision(2) << 10.0 * std::log10(255.0 * 255.0 / mse)
         << " dB";
    return text.str();
}

}  // namespace

int main(int argc, char** argv) {
    kavo_tools::silenceImageLibraryLog();
    if (argc != 3 && argc != 4) {
        std::cout << "Usage:\n"
                  << (argc > 0 ? argv[0] : "kavo_compare") << " original decoded [stream.kavo]"
                  << std::endl;
        return 0;
    }
    const cv::Mat original = load(argv[1]), decoded = load(argv[2]);
    for (int i : {1, 2}) {
        if ((i == 1 ? original : decoded).empty()) {
            std::cerr << "Could not read " << argv[i] << std::endl;
            return 1;
        }
    }
    if (original.size() != decoded.size()) {
        std::cerr << "Sizes differ: " << original.cols << " x " << original.rows << " and "
                  << decoded.cols << " x " << decoded.rows << std::endl;
        return 1;
    }
    std::ostringstream line;
    if (argc == 4) {
        std::error_code ec;
        const auto bytes = std::filesystem::file_size(argv[3], ec);
        if (ec) {
            std::cerr << "Could not read " << argv[3] << std::endl;
            return 1;
        }
        const double bpp = 8.0 * double(bytes) / double(original.total());
        line << argv[3] << ": " << bytes << " bytes, " << std::fixed << std::setprecision(3) << bpp
             << " bpp, ";
    }
    line << difference(original, decoded);
    std::cout << line.str() << std::endl;
    return 0;
}
