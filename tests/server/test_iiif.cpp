// The IIIF request parser and its resolution against an image, and the
// routes of request targets.
#include <gtest/gtest.h>

#include "iiif.h"
#include "routes.h"

namespace kavo::serve {
namespace {

// Checks request handling in two table-driven halves. In the first, an image path is cut into its
// four segments, parsed, then resolved against an image size and a set of limits; the resulting
// region, output size and canonical form are compared with the row. In the second, whole request
// targets go to the router, which must pick a kind and a decoded identifier or refuse. Both halves
// read an error status of 0 as success, and a row that expects a refusal is compared on its status
// alone.
struct Case {
    const char* path;  // region/size/rotation/quality.format
    int status;        // 0: resolved
    // In image pixels, after percentages are converted and the part outside the image is cut off.
    Rect region;
    // Output size before rotation: the row turned by 90 degrees still expects 1000 by 600.
    int64_t width, height;
    // The one spelling that equivalent requests share. Rows that expect an error leave it out, so
    // it is null there and must not be compared.
    const char* canonical;
};

// Parses and resolves in one call, returning the first error. When parsing fails, resolve is not
// reached and out stays as the caller passed it. The image is 1000 by 600 unless a test gives its
// own size.
HttpError run(const std::string& path, const SizeLimits& limits, ResolvedRequest& out,
              int64_t w = 1000, int64_t h = 600) {
    // The segments are cut from the raw path and handed on still escaped, so the rows with %2C,
    // %5E and %21 also test the parser's decoding.
    std::string seg[4];
    size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        const size_t slash = path.find('/', start);
        seg[i] = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // With no slash left, start moves to the end of the path, where substr is still valid and
        // gives an empty string. Missing segments therefore reach the parser empty instead of
        // making substr throw.
        start = slash == std::string::npos ? path.size() : slash + 1;
    }
    ImageRequest request;
    if (HttpError e = parseImageRequest(seg[0], seg[1], seg[2], seg[3], request)) return e;
    return resolve(request, w, h, limits, out);
}

TEST(IiifRequest, ResolvesEveryFormAgainstAThousandBySixHundredImage) {
    // Sizes left open follow the region's aspect and are rounded to whole pixels. Region
    // 768,512,256,256 is cut to 1000 - 768 = 232 by 600 - 512 = 88, and ",44" halves that to 116
    // by 44. "^1001," gives a height of 600.6, so 601. The canonical form writes "full" for the
    // whole image, "max" for a size equal to the region, and a leading ^ when the output is larger
    // than the region.
    const Case cases[] = {
        {"full/max/0/default.jpg", 0, {0, 0, 1000, 600}, 1000, 600, "full/max/0/default.jpg"},
        {"square/max/0/default.jpg",
         0,
         {200, 0, 600, 600},
         600,
         600,
         "200,0,600,600/max/0/default.jpg"},
        {"0,0,256,256/256,/0/default.jpg",
         0,
         {0, 0, 256, 256},
         256,
         256,
         "0,0,256,256/max/0/default.jpg"},
        // Regions at and past the edges are cut to the image.
        {"768,512,256,256/,44/0/color.png",
         0,
         {768, 512, 232, 88},
         116,
         44,
         "768,512,232,88/116,44/0/color.png"},
        {"999,599,10,10/max/0/gray.webp", 0, {999, 599, 1, 1}, 1, 1, "999,599,1,1/max/0/gray.webp"},
        {"1000,0,10,10/max/0/default.jpg", 400},
        {"0,600,10,10/max/0/default.jpg", 400},
        {"0,0,0,10/max/0/default.jpg", 400},
        {"pct:10,10,50,50/max/0/default.jpg",
         0,
         {100, 60, 500, 300},
         500,
         300,
         "100,60,500,300/max/0/default.jpg"},
        {"pct:0,0,100,100/max/0/default.jpg",
         0,
         {0, 0, 1000, 600},
         1000,
         600,
         "full/max/0/default.jpg"},
        {"pct:0.5,0,10.25,1/max/0/default.jpg",
         0,
         {5, 0, 103, 6},
         103,
         6,
         "5,0,103,6/max/0/default.jpg"},
        {"pct:100,0,1,1/max/0/default.jpg", 400},
        // Every size form.
        {"full/500,/0/default.jpg", 0, {0, 0, 1000, 600}, 500, 300, "full/500,300/0/default.jpg"},
        {"full/,150/0/default.jpg", 0, {0, 0, 1000, 600}, 250, 150, "full/250,150/0/default.jpg"},
        {"full/pct:25/0/default.jpg", 0, {0, 0, 1000, 600}, 250, 150, "full/250,150/0/default.jpg"},
        {"full/300,300/0/default.jpg",
         0,
         {0, 0, 1000, 600},
         300,
         300,
         "full/300,300/0/default.jpg"},
        {"full/!300,300/0/default.jpg",
         0,
         {0, 0, 1000, 600},
         300,
         180,
         "full/300,180/0/default.jpg"},
        {"full/!3000,3000/0/default.jpg",
         0,
         {0, 0, 1000, 600},
         1000,
         600,
         "full/max/0/default.jpg"},
        {"full/^!3000,3000/0/default.jpg",
         0,
         {0, 0, 1000, 600},
         3000,
         1800,
         "full/^3000,1800/0/default.jpg"},
        {"full/1001,/0/default.jpg", 400},
        {"full/^1001,/0/default.jpg",
         0,
         {0, 0, 1000, 600},
         1001,
         601,
         "full/^1001,601/0/default.jpg"},
        {"full/,601/0/default.jpg", 400},
        {"full/^,1200/0/default.jpg",
         0,
         {0, 0, 1000, 600},
         2000,
         1200,
         "full/^2000,1200/0/default.jpg"},
        {"full/pct:101/0/default.jpg", 400},
        {"full/^pct:200/0/default.jpg",
         0,
         {0, 0, 1000, 600},
         2000,
         1200,
         "full/^2000,1200/0/default.jpg"},
        {"full/1000,601/0/default.jpg", 400},
        {"full/^1000,601/0/default.jpg",
         0,
         {0, 0, 1000, 600},
         1000,
         601,
         "full/^1000,601/0/default.jpg"},
        {"full/^max/0/default.jpg", 0, {0, 0, 1000, 600}, 1000, 600, "full/max/0/default.jpg"},
        {"0,0,100,100/pct:1/0/default.jpg",
         0,
         {0, 0, 100, 100},
         1,
         1,
         "0,0,100,100/1,1/0/default.jpg"},
        {"0,0,10,10/pct:1/0/default.jpg", 400},  // rounds to nothing
        // Rotation and mirroring; canonical numbers without trailing zeros.
        {"full/max/90/default.jpg", 0, {0, 0, 1000, 600}, 1000, 600, "full/max/90/default.jpg"},
        {"full/max/!180/default.jpg", 0, {0, 0, 1000, 600}, 1000, 600, "full/max/!180/default.jpg"},
        {"full/max/22.50/default.jpg",
         0,
         {0, 0, 1000, 600},
         1000,
         600,
         "full/max/22.5/default.jpg"},
        {"full/max/360/default.jpg", 0, {0, 0, 1000, 600}, 1000, 600, "full/max/0/default.jpg"},
        {"full/max/360.5/default.jpg", 400},
        {"full/max/-90/default.jpg", 400},
        {"full/max/1e2/default.jpg", 400},
        // Qualities and formats.
        {"full/max/0/bitonal.tif", 0, {0, 0, 1000, 600}, 1000, 600, "full/max/0/bitonal.tif"},
        {"full/max/0/sepia.jpg", 400},
        {"full/max/0/default.gif", 501},
        {"full/max/0/default.bmp", 400},
        {"full/max/0/default", 400},
        // Malformed numbers and fields.
        {"0,0,10/max/0/default.jpg", 400},
        {"0,0,10,10,10/max/0/default.jpg", 400},
        {"+1,0,10,10/max/0/default.jpg", 400},
        {"0,0,99999999999,10/max/0/default.jpg", 400},
        // Sizes no memory could hold, without any limit configured.
        {"0,0,1,600/^2147483647,/0/default.jpg", 400},
        {"full/^pct:99999/0/default.jpg", 400},
        {"full/^40000,40000/0/default.jpg", 400},
        {"full/full/0/default.jpg", 400},
        {"full/0,/0/default.jpg", 400},
        {"full/,/0/default.jpg", 400},
        {"full/!300,/0/default.jpg", 400},
        {"full/max/0/default.jpg%", 400},
        // Escaped commas and marks are the same request.
        {"0%2C0%2C10%2C10/%5Emax/%2190/default.jpg",
         0,
         {0, 0, 10, 10},
         10,
         10,
         "0,0,10,10/max/!90/default.jpg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // A fresh result for each row, so no value can carry over from the row before.
        ResolvedRequest r;
        const HttpError e = run(c.path, SizeLimits{}, r);
        EXPECT_EQ(e.status, c.status) << e.message;
        // Stops on an expected refusal, whose row has no canonical text, and also on an unexpected
        // one, where the result holds nothing worth comparing.
        if (c.status || e) continue;
        EXPECT_EQ(r.region, c.region);
        EXPECT_EQ(r.width, c.width);
        EXPECT_EQ(r.height, c.height);
        EXPECT_EQ(r.canonical, c.canonical);
    }
}

TEST(IiifRequest, LimitsBoundMaxAndRefuseLargerSizes) {
    // Width at most 400, no height limit (0), area at most 60000 pixels. For this image the area
    // binds first: a width of 400 would need 400 x 240 = 96000 pixels, so the result is near 316
    // by 190.
    const SizeLimits limits{400, 0, 60000};
    ResolvedRequest r;
    // max: the largest size inside every limit, the aspect kept.
    ASSERT_FALSE(run("full/max/0/default.jpg", limits, r));
    EXPECT_LE(r.width, 400);
    EXPECT_LE(r.width * r.height, 60000);
    // The tolerance is for rounding to whole pixels: 316 by 189 has a ratio of 1.672 against
    // 1.667.
    EXPECT_NEAR(double(r.width) / double(r.height), 1000.0 / 600.0, 0.02);
    // Built from the size just returned, so the test fixes the form but not the rounding. A size
    // reduced by limits is written out in numbers, not as "max".
    EXPECT_EQ(r.canonical, "full/" + std::to_string(r.width) + "," + std::to_string(r.height) +
                               "/0/default.jpg");
    // The ^ permits enlarging but does not lift the limits.
    ASSERT_FALSE(run("full/^max/0/default.jpg", limits, r));
    EXPECT_LE(r.width * r.height, 60000);
    EXPECT_EQ(run("full/401,/0/default.jpg", limits, r).status, 400);
    EXPECT_EQ(run("full/300,300/0/default.jpg", limits, r).status, 400);  // area
    // 300 x 200 is exactly 60000, so a limit includes its own value; 300 x 300 above is 90000 and
    // refused.
    EXPECT_FALSE(run("full/300,200/0/default.jpg", limits, r));
    // A small image under a larger limit is not blown up by ^max without limits.
    ASSERT_FALSE(run("full/^max/0/default.jpg", SizeLimits{}, r, 10, 7));
    EXPECT_EQ(r.width, 10);
    EXPECT_EQ(r.height, 7);
    // ^max grows to the limit.
    ASSERT_FALSE(run("full/^max/0/default.jpg", SizeLimits{100, 100, 0}, r, 10, 7));
    // The width reaches its limit first, at a factor of 10, and the height follows to 70, below
    // its own limit of 100.
    EXPECT_EQ(r.width, 100);
    EXPECT_EQ(r.height, 70);
}

// One target and its expected route. In rows with a nonzero status the kind and identifier are
// only filler and are not compared.
struct RouteCase {
    const char* target;
    int status;
    Route::Kind kind;
    // Expected after percent-decoding; empty for routes that carry no identifier.
    const char* identifier;
};

TEST(Routes, TargetsAndIdentifiers) {
    using K = Route::Kind;
    // The target is split at its literal slashes before decoding, so a%2Fb stays one identifier,
    // "a/b". After the identifier, four segments make an image request whatever they contain,
    // while three or five give 400. The identifier checks apply to the decoded text, so %2E%2E is
    // refused just as ".." would be.
    const RouteCase cases[] = {
        {"/", 0, K::Index, ""},
        {"/health", 0, K::Health, ""},
        {"/iiif/big", 0, K::Base, "big"},
        {"/iiif/big/", 0, K::Base, "big"},
        {"/iiif/big/info.json", 0, K::Info, "big"},
        {"/iiif/big/info.json?x=1", 0, K::Info, "big"},
        {"/iiif/big/full/max/0/default.jpg", 0, K::Image, "big"},
        {"/iiif/a%2Fb/info.json", 0, K::Info, "a/b"},
        {"/iiif/caf%C3%A9/info.json", 0, K::Info, "caf\xc3\xa9"},
        {"/iiif/with%20space/info.json", 0, K::Info, "with space"},
        {"/view/big", 0, K::Viewer, "big"},
        {"/static/openseadragon.min.js", 0, K::Static, ""},
        {"/static/images/home_rest.png", 0, K::Static, ""},
        // Nothing leaves the folder or names a hidden file.
        {"/iiif/..%2Fsecret/info.json", 404, K::Index, ""},
        {"/iiif/a%2F..%2F..%2Fetc/info.json", 404, K::Index, ""},
        {"/iiif/%2E%2E/info.json", 404, K::Index, ""},
        {"/iiif/.hidden/info.json", 404, K::Index, ""},
        {"/iiif/%2Fetc%2Fpasswd/info.json", 404, K::Index, ""},
        {"/iiif/a%2F%2Fb/info.json", 404, K::Index, ""},
        {"/iiif/a%00b/info.json", 404, K::Index, ""},
        {"/iiif/%FF%FE/info.json", 404, K::Index, ""},     // not UTF-8
        {"/iiif/%E0%80%AF/info.json", 404, K::Index, ""},  // an overlong slash
        {"/iiif/%zz/info.json", 400, K::Index, ""},
        {"/iiif/big/../../etc/passwd", 0, K::Image, "big"},  // then refused by the parser
        {"/static/../server.h", 404, K::Index, ""},
        {"/static/%2e%2e/x", 404, K::Index, ""},
        {"/iiif/big/full/max/0", 400, K::Index, ""},
        {"/iiif/big/full/max/0/default.jpg/more", 400, K::Index, ""},
        {"/iiif/", 404, K::Index, ""},
        {"/other", 404, K::Index, ""},
        {"relative", 400, K::Index, ""},
    };
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(c.target);
        // Starts from a default route each time, so a kind or identifier cannot be left over from
        // an earlier row.
        Route r;
        const HttpError e = route(c.target, r);
        EXPECT_EQ(e.status, c.status) << e.message;
        if (c.status) continue;
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.identifier, c.identifier);
    }
    Route r;
    // The length limit is inclusive: an identifier of exactly MaxIdentifierBytes is accepted, and
    // one byte more gives 404, not 400.
    EXPECT_EQ(route("/iiif/" + std::string(MaxIdentifierBytes, 'a') + "/info.json", r).status, 0);
    EXPECT_EQ(route("/iiif/" + std::string(MaxIdentifierBytes + 1, 'a') + "/info.json", r).status,
              404);
    // Asserted, because the segments read below are meaningful only if routing succeeded.
    ASSERT_FALSE(route("/iiif/x/0,0,1,1/max/!90/gray.png", r));
    // Index 0 is the region and index 3 the quality with its format, the same order in which run
    // passes its pieces to the parser; "iiif" and the identifier are not counted.
    EXPECT_EQ(r.segments[0], "0,0,1,1");
    EXPECT_EQ(r.segments[3], "gray.png");
}

}  // namespace
}  // namespace kavo::serve
