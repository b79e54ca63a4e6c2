/*
 * Turns a raw request target into a Route or an HTTP error. The query is dropped and the fixed
 * paths are answered first; the rest is split on slashes while still percent-encoded, and the
 * first segment and the number of segments pick the kind. The identifier is decoded and checked
 * after the split, so an escaped slash stays inside it.
 */
#include "routes.h"

#include <vector>

#include "url.h"

namespace kavo::serve {
namespace {

std::vector<std::string_view> splitPath(std::string_view path) {
    std::vector<std::string_view> parts;
    // Expects a path that starts with a slash. Empty parts are kept: "/a/" gives "a" and "", and
    // "/" gives one empty part, so the caller may read parts[0] without a size check.
    size_t start = 1;  // after the leading slash
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string_view::npos ? path.size() : slash;
        parts.push_back(path.substr(start, end - start));
        if (parts.size() > 16) break;
        start = end + 1;
    }
    return parts;
}

HttpError unknown() { return HttpError(404, "no such image"); }

// The identifier of an encoded segment: a relative path each of whose parts
// is a plain name.
HttpError identifierOf(std::string_view encoded, std::string& out) {
    const auto decoded = percentDecode(encoded);
    if (!decoded) return HttpError(400, "malformed escape");
    if (decoded->empty() || decoded->size() > MaxIdentifierBytes || !isCleanUtf8(*decoded))
        return unknown();
    size_t start = 0;
    while (start <= decoded->size()) {
        const size_t slash = decoded->find('/', start);
        const size_t end = slash == std::string::npos ? decoded->size() : slash;
        // The dot test refuses ".." along with hidden names. For "a/" the second pass has start at
        // the size, which is an empty part.
        if (end == start || (*decoded)[start] == '.' || (*decoded)[start] == '\\') return unknown();
        start = end + 1;
    }
    out = *decoded;
    return {};
}

}  // namespace

HttpError route(std::string_view target, Route& out) {
    out = Route();
    const size_t query = target.find_first_of("?#");
    const std::string_view path = target.substr(0, query);
    if (path.empty() || path[0] != '/') return HttpError(400, "malformed request target");
    if (path == "/") {
        out.kind = Route::Kind::Index;
        return {};
    }
    if (path == "/health") {
        out.kind = Route::Kind::Health;
        return {};
    }
    const std::vector<std::string_view> parts = splitPath(path);
    if (parts[0] == "static" && parts.size() >= 2) {
        for (size_t i = 1; i < parts.size(); ++i) {
            const std::string_view p = parts[i];
            // Nothing is decoded here: an escape fails on its percent sign below, and ".." fails
            // on its dot.
            if (p.empty() || p[0] == '.') return HttpError(404, "no such file");
            for (const char c : p)
                if (!isalnum(uint8_t(c)) && c != '.' && c != '-' && c != '_')
                    return HttpError(404, "no such file");
            out.file += (i > 1 ? "/" : "") + std::string(p);
        }
        out.kind = Route::Kind::Static;
        return {};
    }
    if (parts[0] == "view" && parts.size() == 2) {
        out.kind = Route::Kind::Viewer;
        return identifierOf(parts[1], out.identifier);
    }
    if (parts[0] != "iiif" || parts.size() < 2) return HttpError(404, "not found");
    if (HttpError e = identifierOf(parts[1], out.identifier)) return e;
    // A trailing slash leaves an empty third part, so "/iiif/a/" is taken like "/iiif/a".
    if (parts.size() == 2 || (parts.size() == 3 && parts[2].empty())) {
        out.kind = Route::Kind::Base;
        return {};
    }
    if (parts.size() == 3 && parts[2] == "info.json") {
        out.kind = Route::Kind::Info;
        return {};
    }
    // The count includes "iiif" and the identifier: 2 + 4 = 6.
    if (parts.size() != 6)
        return HttpError(400, "an image request has region/size/rotation/quality.format");
    out.kind = Route::Kind::Image;
    for (int i = 0; i < 4; ++i) out.segments[i] = std::string(parts[2 + i]);
    return {};
}

}  // namespace kavo::serve
