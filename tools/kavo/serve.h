// kavo serve: the IIIF image server over a folder of KAVO files or a
// source URL, until SIGINT or SIGTERM.
#pragma once

#include <CLI/CLI.hpp>

#include <kavo/server.h>

namespace kavo_cli {

// Adds the subcommand and its options, which fill `options`.
CLI::App* addServeCommand(CLI::App& app, kavo::serve::ServerOptions& options);

// Serves until a signal asks to stop; returns the exit status.
int runServe(kavo::serve::ServerOptions options);

}  // namespace kavo_cli
