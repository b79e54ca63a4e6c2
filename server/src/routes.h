// The server's URL space, read from the raw request target (before any
// percent-decoding, so that an identifier may hold an escaped slash):
//   /                        the list of images
//   /health                  liveness
//   /iiif/{id}               redirects to its info.json
//   /iiif/{id}/info.json     the image information
//   /iiif/{id}/{region}/{size}/{rotation}/{quality}.{format}
//   /view/{id}               the viewer page
//   /static/{path}           the viewer's files
#pragma once

#include <string>
#include <string_view>

#include "http_error.h"

namespace kavo::serve {

struct Route {
    enum class Kind { Index, Health, Base, Info, Image, Viewer, Static } kind = Kind::Index;
    std::string identifier;   // decoded; a relative path of the image without .kavo
    std::string segments[4];  // an image request's region, size, rotation, quality.format
    std::string file;         // a static file, relative to the viewer's folder
};

// The route of a target ("/path?query"): 404 for a path the server does not
// serve, an identifier that could name no image inside the folder (empty,
// too long, not UTF-8, a part that is empty or starts with a dot), 400 for
// a broken escape or an image request with the wrong number of segments.
HttpError route(std::string_view target, Route& out);

// The longest identifier, in bytes.
constexpr size_t MaxIdentifierBytes = 1024;

}  // namespace kavo::serve
