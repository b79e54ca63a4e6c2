// Images read from an HTTP(S) server or object store by range requests:
// identifier NAME is the object BASE/NAME.kavo. Opening reads the first
// chunk (the header; its response gives the object's size and version);
// a view reads the prefix of the stream up to the end of the level its
// scale needs, through the byte cache shared by all requests. Until views
// can decode from scattered ranges, the prefix is kept as one buffer per
// opened image (counted in the image's memory), grown as finer scales are
// asked for.
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include <kavo/kavo_c.h>

#include "byte_cache.h"
#include "image_source.h"
#include "url.h"

namespace kavo::serve {
namespace {

// One response of a range request.
struct Reply {
    std::vector<uint8_t>* body = nullptr;
    uint64_t limit = 0;  // bytes wanted; more is an error
    // Tells fetchRange that onBody stopped the transfer itself; libcurl reports that only as a
    // general write error.
    bool overflow = false;
    std::string etag, lastModified, contentRange;
};

// libcurl calls this for each piece of the body, and a return other than n ends the transfer. The
// size is tested before the piece is added, so body never grows past limit: with 60000 of 65536
// bytes held, a piece of 16384 is refused whole.
size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* reply = static_cast<Reply*>(user);
    const size_t n = size * count;
    if (reply->body->size() + n > reply->limit) {
        reply->overflow = true;
        return 0;
    }
    reply->body->insert(reply->body->end(), data, data + n);
    return n;
}

// Gets one header line per call. Lines without a colon, such as the status line and the blank line
// at the end, are passed over but still answered with n, because another count would end the
// transfer.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* reply = static_cast<Reply*>(user);
    const size_t n = size * count;
    std::string line(data, n);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return n;
    std::string name = line.substr(0, colon), value = line.substr(colon + 1);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    value.erase(0, value.find_first_not_of(' '));
    if (name == "etag")
        reply->etag = value;
    else if (name == "last-modified")
        reply->lastModified = value;
    else if (name == "content-range")
        reply->contentRange = value;
    return n;
}

// One easy handle per thread, so that connections to the source are kept.
CURL* threadHandle() {
    struct Handle {
        CURL* curl = curl_easy_init();
        ~Handle() { curl_easy_cleanup(curl); }
    };
    thread_local Handle handle;
    return handle.curl;
}

struct Fetched {
    uint64_t total = 0;  // the object's size, from Content-Range
    std::string etag, lastModified;
};

// Fetches bytes [offset, offset + length) of url into body (exactly that
// many, or fewer only at the object's end). 404 when the object is absent.
HttpError fetchRange(const std::string& url, uint64_t offset, uint64_t length, double timeout,
                     Clock::time_point deadline, std::vector<uint8_t>& body, Fetched& facts) {
    CURL* curl = threadHandle();
    if (!curl) return HttpError(503, "cannot start a source request");
    const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
    // The shorter of the two limits wins: a timeout of 30 s with 2.5 s left gives 2500. At least 1
    // is passed on, because libcurl takes 0 as no limit.
    const long ms = long(std::max(1.0, std::min(timeout, left) * 1000));
    if (left <= 0) return HttpError(504, "source request timed out");
    body.clear();
    Reply reply;
    reply.body = &body;
    reply.limit = length;
    // The last byte is named inclusively: offset 65536 and length 65536 give 65536-131071. length
    // must be above 0.
    const std::string range = std::to_string(offset) + "-" + std::to_string(offset + length - 1);
    // Clears the options of the thread's last request, among them pointers to its dead Reply,
    // while open connections stay for reuse.
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, ms);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::min(ms, 5000L));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // With null no compression is asked for and nothing is unpacked, so byte counts match the
    // stored object's offsets.
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, nullptr);
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_OPERATION_TIMEDOUT) return HttpError(504, "source request timed out");
    if (reply.overflow) return HttpError(502, "source ignored the range request");
    if (code != CURLE_OK)
        return HttpError(502, std::string("source request failed: ") + curl_easy_strerror(code));
    if (status == 404 || status == 410) return HttpError(404, "no such image");
    if (status == 416) return HttpError(500, "damaged image: shorter than its stream");
    if (status != 206) return HttpError(502, "source answered " + std::to_string(status));
    // "bytes FIRST-LAST/TOTAL"
    unsigned long long first = 0, last = 0, total = 0;
    // A missing header or a total given as * leaves fewer than three numbers and is refused, since
    // the checks below need the total.
    if (sscanf(reply.contentRange.c_str(), "bytes %llu-%llu/%llu", &first, &last, &total) != 3 ||
        first != offset || last < first || last >= total)
        return HttpError(502, "source gave another range");
    // Fewer bytes than asked are accepted only at the object's end. Asking 65536 of a 1000-byte
    // object gives 0-999/1000 and passes; the same 1000 bytes of a 200000-byte object fail.
    if (body.size() != last - first + 1 || (body.size() < length && last + 1 != total))
        return HttpError(502, "source returned a short range");
    facts.total = total;
    facts.etag = reply.etag;
    facts.lastModified = reply.lastModified;
    return {};
}

// An opened object whose prefix grows on demand. A buffer is not changed once it is in prefix_:
// grow puts a longer one in its place, so a view can go on decoding from the old one without a
// lock. The cache belongs to the HttpSource, which must therefore outlive its images.
class RemoteImage : public OpenedImage {
public:
    RemoteImage(std::string url, std::string key, ImageFacts facts, ByteCache& cache,
                double timeout, std::string etag)
        : url_(std::move(url)),
          key_(std::move(key)),
          etag_(std::move(etag)),
          cache_(cache),
          timeout_(timeout),
          opened_(Clock::now()) {
        facts_ = std::move(facts);
    }

    Clock::time_point opened() const { return opened_; }

    // Level 0 is the coarsest, so the shift counts from the other end: with 6 levels, shift 0
    // needs level 5 and shift 5 needs level 0. The shift must lie within 0 to levels - 1, as it
    // becomes an index. Decoding starts after prefixFor has released its locks, so views can
    // decode side by side.
    HttpError view(int32_t scaleShift, const Rect& rect, std::vector<uint8_t>& out,
                   Clock::time_point deadline) override {
        std::shared_ptr<const std::vector<uint8_t>> prefix;
        if (HttpError e = prefixFor(facts_.levels - 1 - scaleShift, deadline, prefix)) return e;
        return decodeView(prefix->data(), prefix->size(), facts_.header, scaleShift, rect, out);
    }

    size_t memoryBytes() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return sizeof *this + (prefix_ ? prefix_->size() : 0);
    }

private:
    // The stream's bytes up to the end of level `level` (0 the coarsest).
    HttpError prefixFor(int32_t level, Clock::time_point deadline,
                        std::shared_ptr<const std::vector<uint8_t>>& out) {
        // Held through the download: a second view that wants the same level waits, then finds it
        // in prefix_ instead of fetching it again.
        std::lock_guard<std::mutex> oneAtATime(growth_);
        // Each round that does not return makes the prefix longer, so the next can read further
        // level tables. The bound ends the search in a stream whose tables do not lead to the
        // level.
        for (int round = 0; round < facts_.levels + 8; ++round) {
            std::shared_ptr<const std::vector<uint8_t>> held;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                held = prefix_;
            }
            const uint64_t have = held ? held->size() : 0;
            uint64_t want = std::min<uint64_t>(facts_.streamBytes, 64 * 1024);
            if (have) {
                std::vector<kavo_level> levels(size_t(facts_.levels));
                size_t count = 0;
                const int64_t r =
                    kavo_levels(held->data(), have, levels.data(), levels.size(), &count);
                if (r < 0 || count != levels.size()) return decodeError(r < 0 ? r : -2);
                const kavo_level& l = levels[size_t(level)];
                // An end of 0 means that the bytes held do not yet tell where the level ends.
                if (l.end != 0 && l.end <= have) {
                    out = held;
                    return {};
                }
                if (l.end != 0) {
                    want = l.end;
                } else {
                    // Its table lies beyond the bytes held: reach past the last level known.
                    uint64_t known = 0;
                    for (const kavo_level& k : levels)
                        if (k.end) known = std::max<uint64_t>(known, k.end);
                    // With 65536 bytes held and a last known end of 200000, this asks for 265536.
                    want = std::max(have, known) + 64 * 1024;
                }
                if (want > facts_.streamBytes) {
                    if (have >= facts_.streamBytes)
                        return HttpError(500, "damaged image: the stream is cut short");
                    want = facts_.streamBytes;
                }
            }
            if (HttpError e = grow(held, want, deadline)) return e;
        }
        return HttpError(500, "damaged image: level tables not found");
    }

    // Both buffers exist during the download, so the peak is the old size plus want. A failure
    // leaves prefix_ as it was, and a later view can try again. want must exceed the bytes held.
    HttpError grow(const std::shared_ptr<const std::vector<uint8_t>>& held, uint64_t want,
                   Clock::time_point deadline) {
        auto bigger = std::make_shared<std::vector<uint8_t>>();
        const uint64_t have = held ? held->size() : 0;
        try {
            bigger->resize(want);
        } catch (const std::bad_alloc&) {
            return HttpError(503, "out of memory");
        }
        if (have) std::memcpy(bigger->data(), held->data(), have);
        std::vector<uint8_t> body;
        // The cache's way to the source. The size and ETag of each response are compared with
        // those seen at open, so that one prefix does not mix two versions of the object; without
        // an ETag the size alone decides.
        auto fetch = [&](uint64_t offset, uint64_t length, uint8_t* dst) -> HttpError {
            Fetched f;
            if (HttpError e = fetchRange(url_, offset, length, timeout_, deadline, body, f))
                return e;
            if (f.total != facts_.streamBytes || (!etag_.empty() && f.etag != etag_))
                return HttpError(502, "the image changed at the source");
            if (body.size() != length) return HttpError(502, "source returned a short range");
            std::memcpy(dst, body.data(), length);
            return {};
        };
        if (HttpError e = cache_.read(key_, facts_.streamBytes, have, want - have,
                                      bigger->data() + have, fetch))
            return e;
        // Guards just the swap; the old buffer is freed when the last view lets go of it.
        std::lock_guard<std::mutex> lock(mutex_);
        prefix_ = std::move(bigger);
        return {};
    }

    const std::string url_, key_, etag_;
    ByteCache& cache_;
    const double timeout_;
    const Clock::time_point opened_;
    mutable std::mutex mutex_;  // guards prefix_
    std::mutex growth_;         // one growth at a time
    std::shared_ptr<const std::vector<uint8_t>> prefix_;
};

class HttpSource : public ImageSource {
public:
    explicit HttpSource(const HttpSourceOptions& options)
        : options_(options), cache_(options.cacheBytes) {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        while (!options_.baseUrl.empty() && options_.baseUrl.back() == '/')
            options_.baseUrl.pop_back();
    }

    HttpError open(const std::string& identifier, std::shared_ptr<OpenedImage>& out,
                   Clock::time_point deadline) override {
        // Each part of the identifier escaped, the slashes between kept.
        std::string path;
        size_t start = 0;
        while (start <= identifier.size()) {
            const size_t slash = identifier.find('/', start);
            const size_t end = slash == std::string::npos ? identifier.size() : slash;
            path += '/';
            path += percentEncode(identifier.substr(start, end - start));
            start = end + 1;
        }
        const std::string url = options_.baseUrl + path + ".kavo";
        std::vector<uint8_t> head;
        Fetched f;
        uint64_t length = cache_.chunkBytes();
        HttpError e;
        kavo_info info;
        // One cache chunk is tried first. If the probe finds no levels and asks for more, say
        // 300000 bytes, the object is read again from 0 with that length, up to 16 MiB. Each retry
        // must be longer than the last, which makes the loop end.
        for (;;) {
            e = fetchRange(url, 0, length, options_.timeoutSeconds, deadline, head, f);
            if (e) return e;
            kavo_info_init(&info);
            const int64_t r = kavo_probe(head.data(), head.size(), &info);
            if (r < 0) return decodeError(r);
            if (info.levels > 0 || head.size() >= f.total) break;
            // A long metadata area: ask for what the header says it needs.
            if (r <= int64_t(length) || length >= (16u << 20))
                return HttpError(500, "damaged image: header not found");
            length = std::min<uint64_t>(uint64_t(r), 16u << 20);
        }
        if (info.levels <= 0) return HttpError(500, "damaged image: the stream is cut short");
        ImageFacts facts;
        facts.header = headerOf(info);
        if (HttpError s = servable(facts.header)) return s;
        facts.levels = info.levels;
        facts.streamBytes = f.total;
        // Part of the cache key below, so a changed object does not meet chunks of its former
        // version. Without an ETag the size and date stand in.
        facts.version = f.etag.empty() ? std::to_string(f.total) + "-" + f.lastModified : f.etag;
        facts.modified =
            f.lastModified.empty() ? 0 : int64_t(curl_getdate(f.lastModified.c_str(), nullptr));
        if (facts.modified < 0) facts.modified = 0;
        const std::string key = url + "\n" + facts.version;
        cache_.put(key, f.total, 0, head.data(), head.size());
        out = std::make_shared<RemoteImage>(url, key, std::move(facts), cache_,
                                            options_.timeoutSeconds, f.etag);
        return {};
    }

    // Judged by age alone, with no request: at revalidateSeconds of 60, an image opened 59 s ago
    // is current and one opened 60 s ago is not. The cast needs an image that this class opened.
    bool current(const std::string&, const OpenedImage& image) override {
        const auto& remote = static_cast<const RemoteImage&>(image);
        return Clock::now() - remote.opened() <
               std::chrono::duration<double>(options_.revalidateSeconds);
    }

    // HTTP has no common way to list objects, so an empty list says nothing about what the source
    // holds.
    std::vector<std::string> list(size_t) override { return {}; }

private:
    HttpSourceOptions options_;
    ByteCache cache_;
};

}  // namespace

std::unique_ptr<ImageSource> openHttpSource(const HttpSourceOptions& options) {
    return std::make_unique<HttpSource>(options);
}

}  // namespace kavo::serve
