// The documents the server writes itself: an image's info.json and the
// HTML pages (the list of images, an image's viewer).
#pragma once

#include <string>
#include <vector>

#include "iiif.h"
#include "image_source.h"

namespace kavo::serve {

// The IIIF Image API 3.0 image information of an image whose service is
// at `id`: sizes from its levels (within the limits), tiles of tileSize
// with a scale factor per level.
std::string infoJson(const ImageFacts& facts, const std::string& id, const SizeLimits& limits,
                     int32_t tileSize);

// The images' list, each linked to its viewer and info.json. `note` is
// shown when there is nothing to list.
std::string indexPage(const std::vector<std::string>& identifiers, const std::string& note);

// An OpenSeadragon page showing the image through its info.json; the
// viewer's files are under ../static/ of the page.
std::string viewerPage(const std::string& identifier);

// The escaped forms of text inside JSON strings and HTML.
std::string jsonEscape(const std::string& text);
std::string htmlEscape(const std::string& text);

}  // namespace kavo::serve
