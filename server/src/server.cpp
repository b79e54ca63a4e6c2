// The HTTP side of the server: cpp-httplib for connections, keep-alive and
// timeouts; every request is routed here from its raw target (routes.h),
// answered with the IIIF headers (CORS, Link, caching and conditional
// requests) and logged in one line.
#include "kavo/server.h"

#include <httplib.h>
#include <omp.h>
#include <tiffio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "connection_pool.h"
#include "documents.h"
#include "encode.h"
#include "image_cache.h"
#include "image_source.h"
#include "pixels.h"
#include "resample.h"
#include "routes.h"
#include "url.h"
#include "work_limit.h"

namespace kavo::serve {
namespace {

const char* ProfileLink = "<http://iiif.io/api/image/3/level2.json>;rel=\"profile\"";
const char* JsonLdType = "application/ld+json;profile=\"http://iiif.io/api/image/3/context.json\"";

// Formats in UTC, as HTTP dates require: 0 gives "Thu, 01 Jan 1970 00:00:00 GMT". gmtime_r fills a
// local struct, so connection threads do not share a buffer.
std::string httpDate(int64_t seconds) {
    const time_t t = time_t(seconds);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char text[64];
    strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

// Seconds of an HTTP date (the IMF form); -1 for another form.
int64_t parseHttpDate(const std::string& text) {
    struct tm tm {};
    const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (!end || *end) return -1;
    // timegm reads the fields as UTC; mktime would shift them by the machine's time zone.
    return int64_t(timegm(&tm));
}

// Hashes the text into a quoted tag of 16 hex digits. Callers join everything the response depends
// on with newlines, so that a change in one part gives another tag. The quotes belong to the tag
// and are compared with it in notModified.
std::string etagOf(const std::string& text) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (const char c : text) h = (h ^ uint8_t(c)) * 1099511628211ull;
    char e[24];
    snprintf(e, sizeof e, "\"%016llx\"", (unsigned long long)h);
    return e;
}

// Whether the request's validators say the client's copy is current.
bool notModified(const httplib::Request& req, const std::string& etag, int64_t modified) {
    // If-None-Match decides alone when present: with no matching tag the answer is false, even if
    // the date below would have matched.
    if (req.has_header("If-None-Match")) {
        std::stringstream list(req.get_header_value("If-None-Match"));
        std::string tag;
        while (std::getline(list, tag, ',')) {
            // For a blank entry find_first_not_of gives npos, which erases the whole tag; the next
            // line then erases from npos + 1 = 0, and the empty tag matches nothing.
            tag.erase(0, tag.find_first_not_of(" \t"));
            tag.erase(tag.find_last_not_of(" \t") + 1);
            // The comparison is the weak one, so a tag that a cache on the way has marked W/ still
            // matches.
            if (tag.starts_with("W/")) tag.erase(0, 2);
            if (tag == "*" || tag == etag) return true;
        }
        return false;
    }
    if (modified > 0 && req.has_header("If-Modified-Since")) {
        const int64_t since = parseHttpDate(req.get_header_value("If-Modified-Since"));
        // A date that did not parse is -1 and counts as no match, so the full answer is sent. An
        // equal second counts as current.
        return since >= 0 && modified <= since;
    }
    return false;
}

bool cleanHost(const std::string& host) {
    if (host.empty() || host.size() > 255) return false;
    for (const char c : host)
        if (!isalnum(uint8_t(c)) && !strchr(".-:[]_", c)) return false;
    return true;
}

// The viewer's files: those installed beside the running program, else
// those of the build tree.
std::string defaultWebRoot() {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        // readlink does not terminate its result, so the string is built from the returned length.
        std::string dir(exe, size_t(n));
        dir = dir.substr(0, dir.rfind('/'));
        const std::string installed = dir + "/../" KAVO_SERVER_WEB_INSTALLED;
        if (access((installed + "/openseadragon.min.js").c_str(), R_OK) == 0) return installed;
    }
    return KAVO_SERVER_WEB_ROOT;
}

// Start of the request on this connection's thread, for the log's duration.
thread_local std::chrono::steady_clock::time_point requestStart;

}  // namespace

// Where an image request's time went, for its Server-Timing header.
struct Timings {
    std::chrono::steady_clock::time_point mark = std::chrono::steady_clock::now();
    std::string header;
    // Appends the time since the previous step and moves the mark, so the entries do not overlap:
    // "open;dur=0.40, wait;dur=0.02". Call it right after the work it names.
    void step(const char* name) {
        const auto now = std::chrono::steady_clock::now();
        char text[64];
        snprintf(text, sizeof text, "%s%s;dur=%.2f", header.empty() ? "" : ", ", name,
                 std::chrono::duration<double, std::milli>(now - mark).count());
        header += text;
        mark = now;
    }
};

// Shared by the connection threads, which call handle and log concurrently. start fills in the
// options and the objects before run begins to listen. The image cache is built over *source, so
// source is declared first: members are destroyed in reverse order.
struct Server::State {
    ServerOptions options;
    std::string error;
    std::unique_ptr<ImageSource> source;
    std::unique_ptr<ImageCache> images;
    std::unique_ptr<WorkLimit> work;
    httplib::Server http;
    SizeLimits limits;
    EncodeSettings encode;
    std::string webRoot;
    std::string settingsTag;  // what else an image's bytes depend on
    int port = 0;
    std::atomic<bool> stopped{false};
    std::mutex logMutex;

    void handle(const httplib::Request& req, httplib::Response& res);
    void fail(httplib::Response& res, const HttpError& e);
    std::string serviceBase(const httplib::Request& req) const;
    void image(const httplib::Request& req, httplib::Response& res, const Route& r);
    void info(const httplib::Request& req, httplib::Response& res, const Route& r);
    void staticFile(httplib::Response& res, const std::string& file);
    HttpError render(OpenedImage& img, const ResolvedRequest& rr, Pixels& out, Timings& t);
    void log(const httplib::Request& req, const httplib::Response& res);
};

// May be called after success headers were set, as image does when rendering fails. The old
// Cache-Control has to be erased because set_header adds a header instead of replacing it.
// Access-Control-Allow-Origin stays, so scripts of other origins can read the error.
void Server::State::fail(httplib::Response& res, const HttpError& e) {
    res.status = e.status;
    // What was set for a success does not hold for the error.
    for (const char* name : {"Cache-Control", "ETag", "Last-Modified", "Link"})
        res.headers.erase(name);
    res.set_header("Cache-Control", "no-store");
    res.set_content(e.message + "\n", "text/plain; charset=utf-8");
}

std::string Server::State::serviceBase(const httplib::Request& req) const {
    if (!options.publicBase.empty()) {
        // Trailing slashes are cut so that joining does not double them: "/img//" becomes
        // "/img/iiif/".
        std::string base = options.publicBase;
        while (!base.empty() && base.back() == '/') base.pop_back();
        return base + "/iiif/";
    }
    std::string host = req.get_header_value("Host");
    // Uses the port actually bound, which differs from options.port when that is 0.
    if (!cleanHost(host)) host = options.host + ":" + std::to_string(port);
    return "http://" + host + "/iiif/";
}

// Answers a request completely, since httplib's own routing is bypassed. The clock starts first
// because log measures from it, and the CORS header is set before the first return so that errors
// and preflights carry it too.
void Server::State::handle(const httplib::Request& req, httplib::Response& res) {
    requestStart = std::chrono::steady_clock::now();
    res.set_header("Access-Control-Allow-Origin", "*");
    // Tested before any routing or image work, so that turning a connection away stays cheap.
    // Closing it frees its thread instead of keeping it alive for further requests.
    if (ConnectionPool::rejecting()) {
        res.set_header("Connection", "close");
        res.set_header("Retry-After", "1");
        return fail(res, HttpError(503, "server busy"));
    }
    // HEAD runs through the same code as GET, so its headers are those GET would get.
    const bool get = req.method == "GET" || req.method == "HEAD";
    if (req.method == "OPTIONS") {
        res.status = 204;
        res.set_header("Access-Control-Allow-Methods", "GET, HEAD, OPTIONS");
        res.set_header("Access-Control-Allow-Headers", "*");
        res.set_header("Access-Control-Max-Age", "86400");
        return;
    }
    if (!get) {
        res.set_header("Allow", "GET, HEAD, OPTIONS");
        return fail(res, HttpError(405, "method not allowed"));
    }
    Route r;
    if (HttpError e = route(req.target, r)) return fail(res, e);
    switch (r.kind) {
        case Route::Kind::Health:
            res.set_header("Cache-Control", "no-store");
            res.set_content("ok\n", "text/plain; charset=utf-8");
            return;
        case Route::Kind::Index: {
            // Names are listed for a folder source; with a source URL the page explains how to
            // open an image by name.
            const bool listable = options.sourceUrl.empty();
            const auto names = listable ? source->list(10000) : std::vector<std::string>();
            res.set_header("Cache-Control", "no-cache");
            res.set_content(
                indexPage(names, listable ? "No .kavo file in the folder."
                                          : "Images are read from " + options.sourceUrl +
                                                "; open /view/NAME for NAME.kavo."),
                "text/html; charset=utf-8");
            return;
        }
        case Route::Kind::Viewer:
            res.set_header("Cache-Control", "no-cache");
            res.set_content(viewerPage(r.identifier), "text/html; charset=utf-8");
            return;
        case Route::Kind::Static: return staticFile(res, r.file);
        case Route::Kind::Base:
            res.status = 303;
            res.set_header("Location",
                           serviceBase(req) + percentEncode(r.identifier) + "/info.json");
            res.set_header("Cache-Control", "public, max-age=" + std::to_string(options.maxAge));
            return;
        case Route::Kind::Info: return info(req, res, r);
        case Route::Kind::Image: return image(req, res, r);
    }
}

void Server::State::info(const httplib::Request& req, httplib::Response& res, const Route& r) {
    // requestTimeout is in fractional seconds and is cast to the clock's ticks. The deadline
    // bounds the opening of the image.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(options.requestTimeout));
    std::shared_ptr<OpenedImage> img;
    if (HttpError e = images->get(r.identifier, img, deadline)) return fail(res, e);
    const ImageFacts& f = img->facts();
    const std::string id = serviceBase(req) + percentEncode(r.identifier);
    const bool ld = req.get_header_value("Accept").find("application/ld+json") != std::string::npos;
    // The tag covers the identifier because the JSON contains it and it may follow the Host
    // header, and the media type because Accept selects it. Vary tells caches about the latter.
    const std::string etag =
        etagOf(f.version + "\n" + id + "\n" + (ld ? "ld" : "json") + "\n" + settingsTag);
    res.set_header("Cache-Control", "public, max-age=" + std::to_string(options.maxAge));
    res.set_header("Vary", "Accept");
    res.set_header("ETag", etag);
    res.set_header("Link", ProfileLink);
    if (f.modified > 0) res.set_header("Last-Modified", httpDate(f.modified));
    // Tested after the headers are set, so that a 304 carries the same validators and cache
    // lifetime as the full answer.
    if (notModified(req, etag, f.modified)) {
        res.status = 304;
        return;
    }
    res.set_content(infoJson(f, id, limits, options.tileSize),
                    ld ? JsonLdType : "application/json");
}

// Plans the view, estimates its memory, waits for a work slot, decodes at a reduced scale and
// resamples to the requested size. The grant is a local, so each return after it gives the slot
// and the bytes back. Mirroring, rotation and encoding happen in image, after the grant has ended.
HttpError Server::State::render(OpenedImage& img, const ResolvedRequest& rr, Pixels& out,
                                Timings& t) {
    const ImageFacts& f = img.facts();
    const Header& h = f.header;
    const ViewPlan plan = planView(h.width, h.height, f.levels, rr.region, rr.width, rr.height);
    const int64_t s = int64_t(1) << plan.scaleShift;
    const auto ceilDiv = [](int64_t a, int64_t b) { return (a + b - 1) / b; };
    // Counts the multiples of s inside the decoded range, which are the samples the scaled image
    // keeps. With x = 3, w = 10 and s = 4 that is ceil(13/4) - ceil(3/4) = 4 - 1 = 3, namely 4, 8
    // and 12. It must agree with the size computed in decodeView, or resample would read the rows
    // at the wrong stride.
    const int64_t dw = ceilDiv(plan.decode.x + plan.decode.w, s) - ceilDiv(plan.decode.x, s);
    const int64_t dh = ceilDiv(plan.decode.y + plan.decode.h, s) - ceilDiv(plan.decode.y, s);
    // What the decoder allocates today: two bytes per sample of the planes
    // of the scaled image (the full image for the mosaic layouts), then the
    // region and the output.
    const bool mosaic = h.colorLayout >= 2 && h.colorLayout <= 6;
    const uint64_t planes = uint64_t(h.channels) * (mosaic ? uint64_t(h.width) * uint64_t(h.height)
                                                           : uint64_t(ceilDiv(h.width, s)) *
                                                                 uint64_t(ceilDiv(h.height, s)));
    // For a 4000 x 3000 image of 3 channels, not mosaic, at scale shift 1, planes is 3 * 2000 *
    // 1500 = 9,000,000. Showing all of it at 1000 x 750 adds 3 * (3,000,000 + 750,000), so the
    // estimate is 18,000,000 + 11,250,000 = 29,250,000 bytes.
    const uint64_t estimate =
        2 * planes + uint64_t(h.channels) * uint64_t(dw * dh + rr.width * rr.height);
    // Refused before queueing, since waiting would not make the view smaller. A decodeMemory of 0
    // turns the limit off.
    if (options.decodeMemory && estimate > options.decodeMemory)
        return HttpError(413, "the view needs more memory than the server allows");
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(options.requestTimeout));
    // The grant must outlive the decoding and resampling whose memory it accounts for, hence the
    // function's scope.
    WorkGrant grant(*work, estimate);
    if (!grant.acquire(deadline)) return HttpError(503, "server busy");
    t.step("wait");
    // OpenMP keeps this setting per calling thread, so it is made here, on the thread that
    // decodes, and not once at start.
    omp_set_num_threads(std::max(1, options.decodeThreads));
    std::vector<uint8_t> samples;
    if (HttpError e = img.view(plan.scaleShift, plan.decode, samples, deadline)) return e;
    t.step("decode");
    out.channels = h.channels;
    out.width = rr.width;
    out.height = rr.height;
    // A direct plan needs no resampling: the decoded samples already are the output and are moved,
    // not copied.
    if (plan.direct) {
        out.data = std::move(samples);
    } else {
        try {
            // A failed allocation becomes a 503 for this request instead of an exception leaving
            // the handler.
            out.data.resize(size_t(rr.width * rr.height * h.channels));
        } catch (const std::bad_alloc&) {
            return HttpError(503, "out of memory");
        }
        resample(samples.data(), dw, dh, h.channels, plan.x, plan.y, out.data.data(), rr.width,
                 rr.height);
        t.step("resample");
    }
    // Done after both branches, so that direct and resampled pixels alike reach the later steps
    // with red first.
    if (h.colorLayout == LayoutBGR) swapRedBlue(out);
    return {};
}

// Checks run from cheap to costly: the syntax before the image is opened, the size limits next,
// and the validators before any decoding, so a client with a current copy costs no render.
void Server::State::image(const httplib::Request& req, httplib::Response& res, const Route& r) {
    ImageRequest request;
    if (HttpError e =
            parseImageRequest(r.segments[0], r.segments[1], r.segments[2], r.segments[3], request))
        return fail(res, e);
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(options.requestTimeout));
    Timings timings;
    std::shared_ptr<OpenedImage> img;
    if (HttpError e = images->get(r.identifier, img, deadline)) return fail(res, e);
    timings.step("open");
    const ImageFacts& f = img->facts();
    // Limits the whole image, however small the requested region is. The casts keep the product in
    // 64 bits: 50000 x 50000 x 3 is 7,500,000,000, more than 32 bits hold.
    if (uint64_t(f.header.width) * uint64_t(f.header.height) * uint64_t(f.header.channels) >
        options.maxSamples)
        return fail(res, HttpError(413, "the image has more samples than the server allows"));
    ResolvedRequest rr;
    if (HttpError e = resolve(request, f.header.width, f.header.height, limits, rr))
        return fail(res, e);
    const std::string base = serviceBase(req) + percentEncode(r.identifier);
    // Built from the canonical form, so different spellings that resolve to the same request share
    // a tag. The settings are included because another JPEG or WebP quality gives other bytes for
    // the same image version.
    const std::string etag = etagOf(f.version + "\n" + rr.canonical + "\n" + settingsTag);
    res.set_header("Cache-Control", "public, max-age=" + std::to_string(options.maxAge));
    res.set_header("ETag", etag);
    if (f.modified > 0) res.set_header("Last-Modified", httpDate(f.modified));
    res.set_header("Link", "<" + base + "/" + rr.canonical + ">;rel=\"canonical\", " + ProfileLink);
    res.set_header("Access-Control-Expose-Headers", "Link, ETag");
    if (notModified(req, etag, f.modified)) {
        res.status = 304;
        return;
    }
    Pixels pixels;
    HttpError e = render(*img, rr, pixels, timings);
    if (!e) {
        applyQuality(pixels, rr.quality);
        // Mirroring comes before rotation, as IIIF defines it; the other order gives a different
        // picture at 90 degrees.
        if (rr.mirror) mirror(pixels);
        rotate(pixels, rr.rotation, rr.format == Format::Jpg);
        std::string body;
        e = encodeImage(pixels, rr.format, encode, body);
        timings.step("encode");
        if (!e) {
            res.set_header("Server-Timing", timings.header);
            // The encoded bytes are moved into the response, which avoids a second copy of a large
            // image.
            res.body = std::move(body);
            res.set_header("Content-Type", formatMediaType(rr.format));
            return;
        }
    }
    // Reached when rendering or encoding failed. fail also removes the long cache lifetime and the
    // ETag set above, which would otherwise let caches keep the error.
    fail(res, e);
}

// Joins the name to the web root without checks of its own, so it relies on route having limited
// the characters and refused parts that start with a dot.
void Server::State::staticFile(httplib::Response& res, const std::string& file) {
    std::ifstream in(webRoot + "/" + file, std::ios::binary);
    if (!in) return fail(res, HttpError(404, "no such file"));
    std::stringstream body;
    body << in.rdbuf();
    const auto dot = file.rfind('.');
    // Takes what follows the last dot: "openseadragon.min.js" gives "js". Unknown extensions are
    // sent as plain bytes.
    const std::string ext = dot == std::string::npos ? "" : file.substr(dot + 1);
    const char* type = ext == "js"    ? "text/javascript; charset=utf-8"
                       : ext == "png" ? "image/png"
                       : ext == "css" ? "text/css; charset=utf-8"
                       : ext == "map" ? "application/json"
                                      : "application/octet-stream";
    res.set_header("Cache-Control", "public, max-age=3600");
    res.set_content(body.str(), type);
}

// Runs on the thread that handled the request, because requestStart is thread-local and was set
// there by handle.
void Server::State::log(const httplib::Request& req, const httplib::Response& res) {
    if (!options.accessLog) return;
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - requestStart)
            .count();
    char when[64];
    const time_t now = time(nullptr);
    struct tm tm {};
    gmtime_r(&now, &tm);
    strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S +0000", &tm);
    std::string target = req.target;
    // The target is written between quotes on one line; a raw quote or control character would end
    // the field or the line early.
    for (char& c : target)
        if (uint8_t(c) < 0x20 || c == '"') c = '?';
    char line[512];
    snprintf(line, sizeof line, "%s - - [%s] \"%s %.300s %s\" %d %zu %.1fms\n",
             req.remote_addr.c_str(), when, req.method.c_str(), target.c_str(), req.version.c_str(),
             res.status, res.body.size(), ms);
    // Locked after formatting, so threads wait for each other just for the write, and their lines
    // do not mix.
    std::lock_guard<std::mutex> lock(logMutex);
    fputs(line, options.accessLog);
    fflush(options.accessLog);
}

// Stores the options alone; nothing is opened or bound until start.
Server::Server(ServerOptions options) : state_(std::make_unique<State>()) {
    state_->options = std::move(options);
}

Server::~Server() { stop(); }

// Call before run. Completes the options, opens the source, builds the cache and the work limit,
// installs the handlers and binds the port. On false, error() holds the reason.
bool Server::start() {
    State& s = *state_;
    ServerOptions& o = s.options;
    // hardware_concurrency may return 0 when the count is unknown.
    const int32_t cores = int32_t(std::max(1u, std::thread::hardware_concurrency()));
    if (o.threads <= 0) o.threads = cores;
    // With 4 cores this gives 4 threads, max(64, 32) = 64 connections and a queue of 256; with 16
    // cores it gives 16, 128 and 512.
    if (o.connections <= 0) o.connections = std::max(64, 8 * o.threads);
    if (o.queue <= 0) o.queue = 4 * o.connections;
    if (o.maxWidth > 0 && o.maxHeight <= 0) o.maxHeight = o.maxWidth;  // as clients infer it
    s.limits = {o.maxWidth, o.maxHeight, o.maxArea};
    s.encode.jpegQuality = o.jpegQuality;
    s.encode.webpQuality = o.webpQuality;
    // Part of the ETags of images and info.json, so changing a quality, or the fixed suffix, makes
    // clients fetch again.
    s.settingsTag =
        "jpeg " + std::to_string(o.jpegQuality) + " webp " + std::to_string(o.webpQuality) + " v1";
    s.webRoot = o.webRoot.empty() ? defaultWebRoot() : o.webRoot;
    // Silences libtiff's messages on standard error. Both handlers are global to the process.
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    if (!o.sourceUrl.empty()) {
        HttpSourceOptions h;
        h.baseUrl = o.sourceUrl;
        h.cacheBytes = o.byteCacheBytes;
        h.timeoutSeconds = o.sourceTimeout;
        h.revalidateSeconds = o.revalidate;
        s.source = openHttpSource(h);
    } else {
        // A directory needs execute permission as well as read permission: one to open files in
        // it, the other to list them.
        if (o.folder.empty() || access(o.folder.c_str(), R_OK | X_OK) != 0) {
            s.error = "cannot read the folder " + o.folder;
            return false;
        }
        s.source = openFolderSource(o.folder);
    }
    s.images =
        std::make_unique<ImageCache>(*s.source, size_t(o.imageCacheCount), o.imageCacheBytes);
    s.work = std::make_unique<WorkLimit>(o.threads, o.decodeMemory);

    const size_t connections = size_t(o.connections), queue = size_t(o.queue);
    // httplib calls this when it starts listening and owns the pool it gets. The two numbers are
    // captured by value because they are locals of start.
    s.http.new_task_queue = [connections, queue] { return new ConnectionPool(connections, queue); };
    // Returning Handled skips httplib's own route matching. The reference to the state stays valid
    // if the Server is moved, since the state lives on the heap.
    s.http.set_pre_routing_handler([&s](const httplib::Request& req, httplib::Response& res) {
        s.handle(req, res);
        return httplib::Server::HandlerResponse::Handled;
    });
    s.http.set_logger(
        [&s](const httplib::Request& req, const httplib::Response& res) { s.log(req, res); });
    s.http.set_keep_alive_max_count(1000);
    s.http.set_keep_alive_timeout(5);
    const auto timeout = std::chrono::duration<double>(o.requestTimeout);
    s.http.set_read_timeout(std::chrono::duration_cast<std::chrono::microseconds>(timeout));
    s.http.set_write_timeout(std::chrono::duration_cast<std::chrono::microseconds>(timeout));
    s.http.set_payload_max_length(64 * 1024);
    if (o.port == 0) {
        s.port = s.http.bind_to_any_port(o.host);
        // bind_to_any_port reports failure as -1; turning it into 0 lets one test below cover both
        // ways of binding.
        if (s.port < 0) s.port = 0;
    } else {
        s.port = s.http.bind_to_port(o.host, o.port) ? o.port : 0;
    }
    if (s.port == 0) {
        s.error =
            "cannot listen on " + o.host + ":" + std::to_string(o.port) + ": " + strerror(errno);
        return false;
    }
    return true;
}

int Server::port() const { return state_->port; }

// Blocks while the server listens. If stop came first, it returns without listening.
void Server::run() {
    if (!state_->stopped) state_->http.listen_after_bind();
}

void Server::stop() {
    // The exchange lets a single caller through, so an explicit stop followed by the destructor's
    // call stops httplib once.
    if (state_->stopped.exchange(true)) return;
    state_->http.stop();
}

const std::string& Server::error() const { return state_->error; }

}  // namespace kavo::serve
