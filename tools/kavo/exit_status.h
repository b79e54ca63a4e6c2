// Exit statuses of kavo, the same for every subcommand.
#pragma once

namespace kavo_cli {

constexpr int ExitOk = 0;      // every file was handled
constexpr int ExitFailed = 1;  // at least one file failed, or was incomplete
constexpr int ExitUsage = 2;   // the command line was refused; nothing was done

}  // namespace kavo_cli
