/*
 * Builds JSON and HTML as plain strings, piece by piece, from image facts and identifiers. Text
 * passes through the escape function of the place it lands in: JSON strings, HTML text, or
 * percent-encoding for links. The pages link to each other by relative paths, so they work under
 * any path prefix as long as the view, iiif and static folders stay siblings.
 */
#include "documents.h"

#include <cstdio>

#include "url.h"

namespace kavo::serve {

std::string jsonEscape(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            // The cast matters where char is signed: bytes from 0x80 up would be negative there
            // and count as control characters.
            out += c;
        } else if (uint8_t(c) < 0x20) {
            char e[8];
            snprintf(e, sizeof e, "\\u%04x", c);
            out += e;
        } else {
            out += c;
        }
    }
    return out;
}

// Works in a single pass, so the '&' of an entity just written is not escaped again. Both kinds of
// quote are covered, which lets the result stand inside an attribute as well.
std::string htmlEscape(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string infoJson(const ImageFacts& facts, const std::string& id, const SizeLimits& limits,
                     int32_t tileSize) {
    const int64_t w = facts.header.width, h = facts.header.height;
    std::string j = "{\n  \"@context\": \"http://iiif.io/api/image/3/context.json\",\n";
    j += "  \"id\": \"" + jsonEscape(id) + "\",\n";
    j += "  \"type\": \"ImageService3\",\n  \"protocol\": \"http://iiif.io/api/image\",\n";
    j += "  \"profile\": \"level2\",\n";
    j += "  \"width\": " + std::to_string(w) + ",\n  \"height\": " + std::to_string(h) + ",\n";
    // A limit of 0 means none and is left out of the document.
    if (limits.maxWidth > 0) j += "  \"maxWidth\": " + std::to_string(limits.maxWidth) + ",\n";
    if (limits.maxHeight > 0) j += "  \"maxHeight\": " + std::to_string(limits.maxHeight) + ",\n";
    if (limits.maxArea > 0) j += "  \"maxArea\": " + std::to_string(limits.maxArea) + ",\n";
    // One size per level, smallest first, as far as the limits allow.
    j += "  \"sizes\": [";
    bool first = true;
    // Level k is the image reduced by 2^k, so counting k down lists the smallest size first.
    for (int32_t k = facts.levels - 1; k >= 0; --k) {
        const int64_t s = int64_t(1) << k;
        // Rounds up, so a partial last column or row still counts: a width of 1001 at level 2
        // gives (1001 + 3) / 4 = 251.
        const int64_t sw = (w + s - 1) / s, sh = (h + s - 1) / s;
        // Sizes only grow from here on, so the first one past a limit ends the list. If even the
        // smallest is too large, the list stays empty but is still valid JSON.
        if ((limits.maxWidth > 0 && sw > limits.maxWidth) ||
            (limits.maxHeight > 0 && sh > limits.maxHeight) ||
            (limits.maxArea > 0 && sw * sh > limits.maxArea))
            break;
        j += std::string(first ? "" : ",") + "\n    {\"width\": " + std::to_string(sw) +
             ", \"height\": " + std::to_string(sh) + "}";
        // The comma is written before each entry but the first, as JSON allows none after the
        // last.
        first = false;
    }
    j += "\n  ],\n";
    j += "  \"tiles\": [{\"width\": " + std::to_string(tileSize) +
         ", \"height\": " + std::to_string(tileSize) + ", \"scaleFactors\": [";
    // Three levels give the factors 1, 2, 4.
    for (int32_t k = 0; k < facts.levels; ++k)
        j += (k ? ", " : "") + std::to_string(int64_t(1) << k);
    j += "]}],\n";
    j += "  \"extraQualities\": [\"color\", \"gray\", \"bitonal\"],\n";
    j += "  \"extraFormats\": [\"webp\", \"tif\"],\n";
    j += "  \"extraFeatures\": [\"canonicalLinkHeader\", \"mirroring\", \"profileLinkHeader\", "
         "\"rotationArbitrary\", \"sizeUpscaling\"]\n}\n";
    return j;
}

namespace {

const char* pageStyle =
    "body{font-family:sans-serif;margin:2em;background:#fafafa;color:#222}"
    "li{margin:.3em 0}a{color:#0645ad}code{color:#555}";

}  // namespace

std::string indexPage(const std::vector<std::string>& identifiers, const std::string& note) {
    std::string p =
        "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<title>KAVO images</title><style>";
    p += pageStyle;
    p += "</style></head>\n<body><h1>KAVO images</h1>\n";
    if (identifiers.empty()) p += "<p>" + htmlEscape(note) + "</p>\n";
    p += "<ul>\n";
    for (const std::string& id : identifiers) {
        // The link takes the percent-encoded identifier, the visible text the HTML-escaped one.
        const std::string e = percentEncode(id);
        p += "<li><a href=\"view/" + e + "\">" + htmlEscape(id) + "</a> <code><a href=\"iiif/" + e +
             "/info.json\">info.json</a></code></li>\n";
    }
    p += "</ul></body></html>\n";
    return p;
}

// The page sits one folder deep, at view/NAME, so its links climb by ../ to reach static and iiif.
std::string viewerPage(const std::string& identifier) {
    const std::string e = percentEncode(identifier);
    std::string p = "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>";
    p += htmlEscape(identifier);
    p += "</title>\n<style>html,body{margin:0;height:100%;background:#111}"
         "#viewer{position:absolute;inset:0}</style></head>\n<body><div id=\"viewer\"></div>\n"
         "<script src=\"../static/openseadragon.min.js\"></script>\n<script>\n"
         "window.viewer = OpenSeadragon({id: \"viewer\", prefixUrl: \"../static/images/\",\n"
         "  tileSources: \"../iiif/" +
         e +
         "/info.json\", showNavigator: true,\n"
         "  crossOriginPolicy: \"Anonymous\"});\n</script></body></html>\n";
    return p;
}

}  // namespace kavo::serve
