// KAVO image server: serves KAVO files by the IIIF Image API 3.0
// (compliance level 2) over HTTP, with a viewer page per image.
//
// Every view is decoded from one KAVO file per image: a tile or a scaled
// view reads the coarsest level at or above its size, then is resampled,
// rotated and encoded as JPEG, PNG, WebP or TIFF. Files come from a local
// folder (mapped, never read whole) or from an HTTP(S) server or object
// store by range requests, through a byte cache shared by all requests.
// The server keeps no state beyond its caches, so any number of copies can
// run behind a load balancer or a CDN.
//
// Use: fill ServerOptions, then start() (opens the source and binds), and
// run() on a thread of your own until stop() is called from another one
// (or a signal handler's thread). stop() stops accepting connections and
// run() returns once the requests in flight are answered.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace kavo::serve {

struct ServerOptions {
    // Where the images are: a folder (DIR/NAME.kavo is /iiif/NAME), or a
    // base URL (BASE/NAME.kavo), which wins when both are given.
    std::string folder;
    std::string sourceUrl;

    std::string host = "127.0.0.1";
    int port = 8080;  // 0: a free port, see Server::port()
    // The base of the ids in info.json behind a proxy or CDN, such as
    // https://images.example.org; empty: http:// and the request's Host.
    std::string publicBase;
    // The viewer's files (OpenSeadragon); empty: where the build put them.
    std::string webRoot;

    int32_t threads = 0;         // views decoded at once; 0: the processors
    int32_t decodeThreads = 1;   // codec threads of one view
    int32_t connections = 0;     // connections served at once; 0: 8 x threads, at least 64
    int32_t queue = 0;           // connections waiting beyond those; 0: 4 x connections;
                                 // past it a connection is answered 503
    double requestTimeout = 30;  // seconds a request may wait for its work or its source
    double sourceTimeout = 10;   // seconds of one range request to the source URL
    double revalidate = 60;      // seconds before an image of the source URL is checked again

    int32_t tileSize = 256;               // the tiles info.json offers
    int64_t maxWidth = 0, maxHeight = 0;  // limits of a returned image; 0: none (a
                                          // maxWidth alone bounds the height too)
    int64_t maxArea = 4096 * 4096;
    uint64_t maxSamples = uint64_t(1) << 31;  // images with more samples are refused

    uint64_t byteCacheBytes = uint64_t(256) << 20;   // source URL bytes kept
    uint64_t imageCacheBytes = uint64_t(512) << 20;  // opened images kept (their own memory)
    int32_t imageCacheCount = 256;
    uint64_t decodeMemory = uint64_t(4) << 30;  // estimated memory of the views decoding at once

    int32_t maxAge = 86400;  // Cache-Control max-age of images and info.json, seconds
    int32_t jpegQuality = 90;
    int32_t webpQuality = 90;

    FILE* accessLog = stdout;  // one line per request; null: none
};

class Server {
public:
    explicit Server(ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens the source and binds the address: false, with error(), when
    // either fails.
    bool start();
    // The port bound (after start).
    int port() const;
    // Serves until stop(); returns when the requests in flight are done.
    void run();
    // Safe from any thread, once or more, before or during run().
    void stop();
    const std::string& error() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kavo::serve
