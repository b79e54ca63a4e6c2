// kavo: the everyday command around the codec. Parses the command line and
// runs one subcommand: encode, decode, info, verify or serve.
#include <cstdint>
#include <iostream>
#include <string>

#include <kavo/kavo_c.h>
#include <CLI/CLI.hpp>

#include "commands.h"
#include "exit_status.h"
#include "file_output.h"
#include "serve.h"
#include "stream_decoder.h"

namespace kavo_cli {
namespace {

// Binds the options to the fields of common by reference. CLI11 stores the values there while
// app.parse runs, so the settings object must outlive the parse; main keeps one for each
// subcommand that calls this.
void addCommon(CLI::App& command, CommonSettings& common) {
    // Both ends of the range are accepted. A value outside it makes the parse throw, so main
    // returns ExitUsage before a file is touched.
    command.add_option("--threads", common.threads, "Codec threads per file (0: every processor)")
        ->check(CLI::Range(0, 4096));
    command.add_flag("-v,--verbose", common.verbose, "Print a line per file on standard output");
}

void addJobs(CLI::App& command, int32_t& jobs) {
    command.add_option("-j,--jobs", jobs, "Files handled at once (0: choose)")
        ->check(CLI::Range(0, 4096));
}

// For the subcommands that decode samples, decode and verify. The upper bound of 2^31 is, for
// example, 2 layers of 4 channels at 16384 x 16384: 2 x 4 x 2^14 x 2^14.
void addLimit(CLI::App& command, DecodeLimits& limits) {
    command
        .add_option("--max-samples", limits.maxSamples,
                    "Refuse streams with more samples (layers x channels x width x height)")
        ->check(CLI::Range(uint64_t(1), uint64_t(1) << 31))
        ->capture_default_str();
}

}  // namespace
}  // namespace kavo_cli

int main(int argc, char** argv) {
    using namespace kavo_cli;
    // Comes before the parse and every subcommand, so that it is in effect by the time any output
    // is written.
    kavo_tools::ignoreFileSizeSignal();

    CLI::App app("Encode, decode and inspect KAVO images.", "kavo");
    // Exactly one subcommand must be given. The dispatch at the end of main relies on this when it
    // takes verify as the remaining case.
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("kavo ") + kavo_version_string());
    app.footer("Exit status: 0 success, 1 a file failed or was incomplete, 2 usage error.");

    // The settings objects live in main because the options keep references to them: app.parse
    // fills them in, and the run function then receives the one whose subcommand was named.
    EncodeSettings encode;
    CLI::App* encodeCommand = app.add_subcommand("encode", "Compress images into KAVO streams");
    encodeCommand->add_option("inputs", encode.inputs, "Image files")->required();
    encodeCommand->add_option("-o,--output", encode.output, "Output file (one input only)");
    encodeCommand->add_option("-d,--directory", encode.directory, "Folder for the outputs");
    encodeCommand->add_option("-q,--quality", encode.quality, "Quality; 1024 is lossless")
        ->check(CLI::Range(1, 1024))
        ->capture_default_str();
    encodeCommand->add_option("-s,--speed", encode.speed, "1 smallest, 3 fastest")
        ->check(CLI::Range(1, 3))
        ->capture_default_str();
    encodeCommand
        ->add_option("-c,--chroma", encode.chromaScale, "Divides the quality of the chroma planes")
        ->check(CLI::Range(1, 8))
        ->capture_default_str();
    encodeCommand->add_flag("-f,--force", encode.force, "Replace existing outputs");
    encodeCommand->add_flag("--checksum", encode.checksum,
                            "Write a checksum trailer after each stream, for kavo verify");
    addJobs(*encodeCommand, encode.jobs);
    addCommon(*encodeCommand, encode.common);
    // The exclusion works in both directions, so giving -o with -d is a usage error in either
    // order. get_option throws for an unknown name, so this has to follow the two add_option
    // calls.
    encodeCommand->get_option("--output")->excludes("--directory");

    DecodeSettings decode;
    CLI::App* decodeCommand = app.add_subcommand("decode", "Decode KAVO streams into images");
    decodeCommand->add_option("inputs", decode.inputs, "Stream files")->required();
    decodeCommand->add_option("-o,--output", decode.output, "Output file (one input only)");
    decodeCommand->add_option("-d,--directory", decode.directory, "Folder for the outputs");
    decodeCommand->add_option("--format", decode.format,
                              "Image format, as an extension (default: that of -o, else png)");
    // The text is parsed twice. CLI11 runs the check first and calls this function only when the
    // check has accepted the text, which is why the result of parseScale can be dropped here.
    decodeCommand
        ->add_option_function<std::string>(
            "--scale", [&decode](const std::string& text) { parseScale(text, decode.scaleShift); },
            "Decode at 1/N of the size (N a power of two), from the stream's coarse levels only")
        ->type_name("1/N")
        ->check([](const std::string& text) {
            // Parses into a throwaway variable, so a refused text never reaches decode. By CLI11's
            // convention an empty string means accepted, and any other string is the message shown
            // to the user.
            int32_t shift = 0;
            return parseScale(text, shift)
                       ? std::string()
                       : "must be 1/N with N a power of two (1/1, 1/2, 1/4, ...): " + text;
        });
    // Works in the same two steps as --scale: the check tries the text on a local Region, and only
    // accepted text is parsed into decode.region.
    decodeCommand
        ->add_option_function<std::string>(
            "--region", [&decode](const std::string& text) { parseRegion(text, decode.region); },
            "Decode only this rectangle: columns X.. and rows Y.., W wide and H high, in "
            "full-size positions (with --scale, its samples at the scale)")
        ->type_name("X,Y,W,H")
        ->check([](const std::string& text) {
            Region region;
            return parseRegion(text, region)
                       ? std::string()
                       : "must be X,Y,W,H: four whole numbers, W and H at least 1: " + text;
        });
    decodeCommand->add_flag("-f,--force", decode.force, "Replace existing outputs");
    decodeCommand->add_flag("--allow-partial", decode.allowPartial,
                            "Exit with 0 after writing the preview of a truncated stream");
    addLimit(*decodeCommand, decode.limits);
    addJobs(*decodeCommand, decode.jobs);
    addCommon(*decodeCommand, decode.common);
    decodeCommand->get_option("--output")->excludes("--directory");

    InfoSettings info;
    CLI::App* infoCommand = app.add_subcommand("info", "Describe KAVO stream files");
    infoCommand->add_option("inputs", info.inputs, "Stream files")->required();
    infoCommand->add_flag("--json", info.json, "One JSON array, an object per file");
    addJobs(*infoCommand, info.jobs);
    addCommon(*infoCommand, info.common);

    VerifySettings verify;
    CLI::App* verifyCommand = app.add_subcommand(
        "verify", "Check KAVO streams (checksum trailer, whole, decodable); report bad ones");
    verifyCommand->add_option("inputs", verify.inputs, "Stream files")->required();
    addLimit(*verifyCommand, verify.limits);
    addJobs(*verifyCommand, verify.jobs);
    addCommon(*verifyCommand, verify.common);

    kavo::serve::ServerOptions serve;
    CLI::App* serveCommand = addServeCommand(app, serve);

    try {
        // CLI::Success derives from CLI::ParseError, so its handler must stand first; otherwise
        // --help and --version would end with the usage error status.
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {  // --help, --version
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Called for its printed message only. CLI11 returns codes of its own (105 for a failed
        // check, for example), which would not match the statuses promised in the footer.
        app.exit(e);
        return ExitUsage;
    }
    // The settings are complete only after the parse. Exactly one of the subcommands has been
    // parsed, and the status of its run function becomes that of the program.
    if (encodeCommand->parsed()) return runEncode(encode);
    if (decodeCommand->parsed()) return runDecode(decode);
    if (infoCommand->parsed()) return runInfo(info);
    if (serveCommand->parsed()) return runServe(serve);
    return runVerify(verify);
}
