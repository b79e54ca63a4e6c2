// The images a benchmark runs on: loaded from files or folders, made up, or
// resized from another image.
#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

#include "codec.h"

namespace bench {

struct Image {
    std::string name;
    // How to get the image again in another run: its file, or the
    // --synthetic option that makes it (empty for a resized image).
    std::vector<std::string> source;
    cv::Mat bgr;  // as the image loader gives it
    cv::Mat rgb;  // the same samples with red and blue exchanged

    int64_t pixels() const { return int64_t(bgr.rows) * bgr.cols; }
    Pixels view(bool rgbOrder) const {
        const cv::Mat& m = rgbOrder ? rgb : bgr;
        return {m.data, m.cols, m.rows};
    }
};

// Every readable image of the given files and folders (folders not
// recursed, files in name order); unreadable files are reported and skipped.
std::vector<Image> loadImages(const std::vector<std::string>& paths);

// A deterministic test picture: smooth gradients, edges and some noise.
Image syntheticImage(int32_t width, int32_t height);

// The image scaled to about megapixels million pixels, keeping its aspect.
Image resizedImage(const Image& source, double megapixels);

}  // namespace bench
