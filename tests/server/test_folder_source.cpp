// The folder source over real files: a file cut shorter while it is mapped
// fails the views that read it, and the process goes on.
#include <gtest/gtest.h>

#include <omp.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "image_source.h"
#include "stream_fixture.h"

namespace kavo::serve {
namespace {

// On one codec thread, as the server decodes by default: the codec's own
// worker threads block every signal, so a fault there would still end the
// process.
TEST(FolderSource, AFileCutWhileMappedFailsItsViewsOnly) {
    omp_set_num_threads(1);
    const auto folder =
        std::filesystem::temp_directory_path() / ("kavo-folder-source-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const Stream s = makeStream(600, 500, 1024, LiftLinear);
    for (const char* name : {"cut", "kept"}) {
        std::ofstream(folder / (std::string(name) + ".kavo"), std::ios::binary)
            .write(reinterpret_cast<const char*>(s.bytes.data()), std::streamsize(s.bytes.size()));
    }
    auto source = openFolderSource(folder.string());
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    std::shared_ptr<OpenedImage> cut, kept;
    ASSERT_FALSE(source->open("cut", cut, deadline));
    ASSERT_FALSE(source->open("kept", kept, deadline));
    const Rect whole{0, 0, 600, 500};
    std::vector<uint8_t> before, after;
    ASSERT_FALSE(cut->view(0, whole, before, deadline));

    // Cut in place, as a careless copy over it would: the mapped pages past
    // the new end are gone, and reading them raises SIGBUS.
    ASSERT_EQ(truncate((folder / "cut.kavo").c_str(), 4096), 0);
    EXPECT_EQ(cut->view(0, whole, after, deadline).status, 500);
    EXPECT_FALSE(source->current("cut", *cut));
    EXPECT_EQ(source->open("cut", cut, deadline).status, 500);  // now a cut stream

    std::vector<uint8_t> other;
    ASSERT_FALSE(kept->view(0, whole, other, deadline));
    EXPECT_EQ(other, before);
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kavo::serve
