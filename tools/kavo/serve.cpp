/*
 * Binds the fields of a ServerOptions to command-line options, then runs an HTTP server from those
 * values until a signal or a failure ends it. addServeCommand has to run before the command line
 * is parsed and runServe after, as the parser writes straight into the caller's options. runServe
 * works on its own copy: it checks that there is exactly one source, blocks the stop signals,
 * starts the server and only then creates the thread that waits for a signal. The main thread
 * stays in run() meanwhile, and that waiter is joined before the server and the signal set it
 * refers to go out of scope.
 */
#include "serve.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <thread>

#include "exit_status.h"

namespace kavo_cli {

// The parser keeps references to the fields of o, so o must stay alive and in place until parsing
// is over. capture_default_str reads a field at once for the help text, so other defaults must be
// set in o before this call. The range checks include both ends and reject a value while parsing.
CLI::App* addServeCommand(CLI::App& app, kavo::serve::ServerOptions& o) {
    CLI::App* c = app.add_subcommand(
        "serve", "Serve the KAVO files of a folder by the IIIF Image API 3.0, with a viewer");
    c->add_option("folder", o.folder, "Folder of NAME.kavo files, served as /iiif/NAME");
    c->add_option("--source", o.sourceUrl,
                  "Read BASE/NAME.kavo from this HTTP(S) base URL by range requests instead");
    c->add_option("--host", o.host, "Address to listen on")->capture_default_str();
    c->add_option("--port", o.port, "Port (0: any free one)")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    c->add_option(
        "--public-base", o.publicBase,
        "Base URL of the ids behind a proxy or CDN (default: http:// and the Host header)");
    c->add_option("--web-root", o.webRoot,
                  "Folder of the viewer's files (default: the installed ones)");
    c->add_option("--threads", o.threads, "Views decoded at once (0: the processors)")
        ->check(CLI::Range(0, 4096));
    c->add_option("--decode-threads", o.decodeThreads, "Codec threads of one view")
        ->check(CLI::Range(1, 4096))
        ->capture_default_str();
    c->add_option("--connections", o.connections, "Connections served at once (0: choose)")
        ->check(CLI::Range(0, 65536));
    c->add_option("--queue", o.queue, "Connections waiting beyond those before 503 (0: choose)")
        ->check(CLI::Range(0, 1 << 20));
    c->add_option("--request-timeout", o.requestTimeout,
                  "Seconds a request may wait for its work, its source or its client")
        ->check(CLI::Range(0.1, 3600.0))
        ->capture_default_str();
    c->add_option("--source-timeout", o.sourceTimeout, "Seconds of one range request to --source")
        ->check(CLI::Range(0.1, 3600.0))
        ->capture_default_str();
    c->add_option("--tile-size", o.tileSize, "Tile size offered in info.json")
        ->check(CLI::Range(64, 4096))
        ->capture_default_str();
    // The bounds are spelled as int64_t because Range takes two values of one type and 1 << 31
    // does not fit a 32-bit int.
    c->add_option("--max-width", o.maxWidth, "Widest image returned (0: no limit)")
        ->check(CLI::Range(int64_t(0), int64_t(1) << 31));
    // needs() looks the other option up by name, so --max-width has to be added before this one.
    c->add_option("--max-height", o.maxHeight, "Highest image returned (needs --max-width)")
        ->check(CLI::Range(int64_t(0), int64_t(1) << 31))
        ->needs("--max-width");
    c->add_option("--max-area", o.maxArea, "Most pixels of an image returned (0: no limit)")
        ->check(CLI::Range(int64_t(0), int64_t(1) << 40))
        ->capture_default_str();
    c->add_option("--max-samples", o.maxSamples,
                  "Refuse images with more samples (channels x width x height)")
        ->check(CLI::Range(uint64_t(1), uint64_t(1) << 31))
        ->capture_default_str();
    c->add_option("--byte-cache", o.byteCacheBytes, "Bytes of --source kept in memory")
        ->capture_default_str();
    c->add_option("--image-cache", o.imageCacheCount, "Opened images kept")
        ->check(CLI::Range(1, 1 << 20))
        ->capture_default_str();
    c->add_option("--image-cache-bytes", o.imageCacheBytes, "Memory of the opened images kept")
        ->capture_default_str();
    c->add_option("--decode-memory", o.decodeMemory,
                  "Estimated memory of the views decoding at once (0: no limit)")
        ->capture_default_str();
    c->add_option("--max-age", o.maxAge, "Cache-Control max-age of images, seconds")
        ->check(CLI::Range(0, 1 << 30))
        ->capture_default_str();
    c->add_option("--jpeg-quality", o.jpegQuality, "Quality of JPEG output")
        ->check(CLI::Range(1, 100))
        ->capture_default_str();
    c->add_option("--webp-quality", o.webpQuality, "Quality of WebP output")
        ->check(CLI::Range(1, 100))
        ->capture_default_str();
    // The lambda runs during parsing and clears the log pointer through its reference to o;
    // without the flag the pointer keeps the value it came with.
    c->add_flag_function(
        "--quiet", [&o](int64_t) { o.accessLog = nullptr; }, "No access log on standard output");
    return c;
}

int runServe(kavo::serve::ServerOptions options) {
    // Equal emptiness means that both were given or neither was: a folder together with --source
    // is refused just like a bare "kavo serve".
    if (options.folder.empty() == options.sourceUrl.empty()) {
        std::fprintf(stderr, "kavo serve: give either a folder or --source URL\n");
        return ExitUsage;
    }
    // The signals are taken by one thread, which stops the server; the
    // others, started after this, inherit the mask.
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGINT);
    sigaddset(&stopping, SIGTERM);
    // This has to come before start(): a thread created with the signals unblocked could receive
    // SIGINT and end the process by the default action, without stop().
    pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
    // A write to a connection the client has closed then fails with an error instead of killing
    // the process.
    signal(SIGPIPE, SIG_IGN);
    kavo::serve::Server server(options);
    // A failed start returns before the waiter exists, so there is no thread to join on this path.
    if (!server.start()) {
        std::fprintf(stderr, "kavo serve: %s\n", server.error().c_str());
        return ExitFailed;
    }
    std::printf("kavo serve: http://%s:%d/ (Ctrl-C stops it)\n", options.host.c_str(),
                server.port());
    // Standard output is fully buffered when it goes to a pipe or a file; without the flush the
    // address could stay unseen while run() blocks.
    std::fflush(stdout);
    std::thread waiter([&] {
        int signal = 0;
        sigwait(&stopping, &signal);
        server.stop();
    });
    // After a signal the waiter may have finished before run() returns. Its handle stays valid
    // until the join, and a SIGTERM it no longer waits for stays blocked and goes away with the
    // thread.
    server.run();
    // run() can also end by itself (the listening socket failed): wake the
    // waiter with a signal of its own.
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    std::printf("kavo serve: stopped\n");
    return ExitOk;
}

}  // namespace kavo_cli
