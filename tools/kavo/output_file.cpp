// Output files (see output_file.h).
#include "output_file.h"

#include <sys/stat.h>

#include "file_output.h"

namespace kavo_cli {

bool writeOutput(const std::string& name, const uint8_t* data, size_t size, bool force,
                 std::string& error) {
    struct stat info {};
    // A name that stat cannot reach counts as new; whatever then prevents the write is reported by
    // writeFileReplacing.
    if (!force && ::stat(name.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        error = "already exists (--force replaces it)";
        return false;
    }
    return kavo_tools::writeFileReplacing(name, data, size, error);
}

uint64_t fileSize(const std::string& name) {
    struct stat info {};
    // An empty file gives 0 too, so 0 alone does not show that stat failed.
    return ::stat(name.c_str(), &info) == 0 ? uint64_t(info.st_size) : 0;
}

}  // namespace kavo_cli
