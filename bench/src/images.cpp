// Loading, making and resizing benchmark images.
#include "images.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

namespace bench {
namespace {

// Image::view passes on only the data pointer, width and height, with no row stride, so the
// samples must lie without gaps. A matrix with padded rows is cloned, which packs them; a
// continuous one is shared without a copy.
Image fromBgr(std::string name, cv::Mat bgr) {
    Image image;
    image.name = std::move(name);
    image.bgr = bgr.isContinuous() ? bgr : bgr.clone();
    cv::cvtColor(image.bgr, image.rgb, cv::COLOR_BGR2RGB);
    return image;
}

}  // namespace

std::vector<Image> loadImages(const std::vector<std::string>& paths) {
    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    for (const std::string& path : paths) {
        std::error_code ec;
        if (fs::is_directory(path, ec)) {
            // Markdown files are dropped here without a message; other regular files go on to
            // imread, which decides whether they are images.
            std::vector<fs::path> inFolder;
            for (const fs::directory_entry& e : fs::directory_iterator(path, ec))
                if (e.is_regular_file() && e.path().extension() != ".md")
                    inFolder.push_back(e.path());
            // Directory iteration has no defined order, so each folder is sorted to keep runs
            // comparable. The order of the arguments themselves is kept.
            std::sort(inFolder.begin(), inFolder.end());
            files.insert(files.end(), inFolder.begin(), inFolder.end());
        } else {
            // A path that does not exist also lands here and is reported below, when imread
            // returns an empty matrix.
            files.emplace_back(path);
        }
    }
    std::vector<Image> images;
    for (const fs::path& file : files) {
        cv::Mat bgr = cv::imread(file.string(), cv::IMREAD_COLOR);
        if (bgr.empty()) {
            std::fprintf(stderr, "skipping %s: not a readable image\n", file.string().c_str());
            continue;
        }
        images.push_back(fromBgr(file.filename().string(), bgr));
        images.back().source = {file.string()};
    }
    return images;
}

Image syntheticImage(int32_t width, int32_t height) {
    cv::Mat bgr(height, width, CV_8UC3);
    uint32_t noise = 12345;
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = bgr.ptr<uint8_t>(y);
        for (int32_t x = 0; x < width; ++x) {
            noise = noise * 1664525u + 1013904223u;
            // The top three bits give 0 to 7, so the jitter runs from -4 to 3. It is drawn once
            // per pixel and shared by its three channels.
            const int32_t jitter = int32_t(noise >> 29) - 4;
            const bool box = x > width / 4 && x < width / 2 && y > height / 3 && y < height * 2 / 3;
            // Blue rises from left to right and green from top to bottom; red is diagonal except
            // in the flat box. The max calls avoid a division by zero when a side is one pixel
            // long.
            const int32_t base[3] = {x * 255 / std::max(1, width - 1),
                                     y * 255 / std::max(1, height - 1),
                                     box ? 230 : (x + y) * 255 / std::max(1, width + height - 2)};
            for (int32_t c = 0; c < 3; ++c)
                row[x * 3 + c] = uint8_t(std::clamp(base[c] + jitter, 0, 255));
        }
    }
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    Image image = fromBgr("synthetic_" + size, bgr);
    image.source = {"--synthetic", size};
    return image;
}

Image resizedImage(const Image& source, double megapixels) {
    // Area grows with the square of the scale: 4000x2000 brought to 2 megapixels gives sqrt(0.25)
    // = 0.5, hence 2000x1000.
    const double scale = std::sqrt(megapixels * 1e6 / double(source.pixels()));
    const int32_t width = std::max(1, int32_t(std::lround(source.bgr.cols * scale)));
    const int32_t height = std::max(1, int32_t(std::lround(source.bgr.rows * scale)));
    cv::Mat bgr;
    cv::resize(source.bgr, bgr, cv::Size(width, height), 0, 0,
               scale < 1 ? cv::INTER_AREA : cv::INTER_CUBIC);
    char size[64];
    std::snprintf(size, sizeof size, " at %.2f MP (%dx%d)", double(width) * height / 1e6, width,
                  height);
    return fromBgr(source.name + size, bgr);
}

}  // namespace bench
