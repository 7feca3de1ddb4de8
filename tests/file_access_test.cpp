#include "platform/file_access.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "doctor/doctor_checks.h"
#include "store/info_file.h"
#include "store/session_cache.h"
#include "store/tracked.h"
#include "support/doctor_lines.h"
#include "support/files.h"
#include "support/home_fixture.h"
#include "support/perch_fixture.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FileAccess : public ::testing::Test {
protected:
    testing::TempDir temp_;
    fs::path at(const std::string& name) const { return temp_.path() / name; }
};

// A file's stamp tells a rewrite of the same size within the second (what a watcher of a spool
// needs), and that there is no file.
TEST_F(FileAccess, AStampTellsARewriteOfTheSameSizeWithinTheSecond) {
    EXPECT_FALSE(file_stamp(at("none")));
    testing::write_file(at("marker"), "one");
    const auto first = file_stamp(at("marker"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size, 3u);
    // The file system's clock moves on within a few milliseconds; half a second is far beyond any.
    std::optional<FileStamp> later = first;
    for (const auto until = std::chrono::steady_clock::now() + 500ms; later == first && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(5ms);
        testing::write_file(at("marker"), "two");
        later = file_stamp(at("marker"));
    }
    ASSERT_TRUE(later);
    EXPECT_EQ(later->size, 3u);
    EXPECT_GT(later->written, first->written);
}

TEST_F(FileAccess, ReadsARegularFileWholeAndNothingElse) {
    testing::write_file(at("file"), std::string("a\0b\nc", 5));
    EXPECT_EQ(read_regular_file(at("file")), std::string("a\0b\nc", 5));
    testing::write_file(at("empty"), "");
    EXPECT_EQ(read_regular_file(at("empty")), "");
    fs::create_directories(at("dir"));
    EXPECT_FALSE(read_regular_file(at("dir")));
    EXPECT_FALSE(read_regular_file(at("missing")));
}

// The reader stops at the first read that gives fewer bytes than asked; sizes around the size of one
// read show that no byte is lost at a boundary.
TEST_F(FileAccess, FilesOfEverySizeAroundAReadAreReadWhole) {
    for (const std::size_t size : {1u, 4095u, 4096u, 16383u, 16384u, 16385u, 32768u, 100'001u}) {
        std::string content(size, 'x');
        for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 26);
        testing::write_file(at("file"), content);
        const auto read = read_regular_file(at("file"));
        ASSERT_TRUE(read) << size;
        EXPECT_EQ(read->size(), size);
        EXPECT_TRUE(*read == content) << size;
    }
}

TEST_F(FileAccess, FileBeyondTheLimitIsRefused) {
    testing::write_file(at("file"), std::string(100, 'x'));
    EXPECT_EQ(read_regular_file(at("file"), 100), std::string(100, 'x'));
    EXPECT_FALSE(read_regular_file(at("file"), 99));
}

// A valid info file padded far beyond any real one would once be read whole into memory.
TEST_F(FileAccess, InfoFileBeyondTheLimitIsAbsent) {
    testing::write_file(at("info.json"), testing::info_text(1) + std::string(MAX_READ_FILE_SIZE, ' '));
    EXPECT_FALSE(read_info_json(temp_.path()));
    testing::write_file(at("info.json"), testing::info_text(1) + std::string(1000, ' '));
    EXPECT_TRUE(read_info_json(temp_.path()));
}

TEST_F(FileAccess, CreatesAnEmptyFileInPlaceOfWhatWasThere) {
    EXPECT_FALSE(create_empty_file(at("marker")));
    EXPECT_EQ(testing::read_file_text(at("marker")), "");
    testing::write_file(at("marker"), "old content");
    EXPECT_FALSE(create_empty_file(at("marker")));
    EXPECT_EQ(testing::read_file_text(at("marker")), "");
}

TEST_F(FileAccess, SecondNameOfAFileElsewhereIsReplacedNotWritten) {
    const fs::path outside = at("notes.txt");
    testing::write_file(outside, "precious");
    fs::create_hard_link(outside, at("marker"));
    EXPECT_FALSE(create_empty_file(at("marker")));
    EXPECT_EQ(testing::read_file_text(outside), "precious");
    EXPECT_EQ(fs::hard_link_count(outside), 1u);
    EXPECT_EQ(testing::read_file_text(at("marker")), "");
}

TEST_F(FileAccess, DirectoryOrMissingFolderIsAnErrorAndNothingIsMade) {
    fs::create_directories(at("dir") / "inside");
    EXPECT_TRUE(create_empty_file(at("dir")));
    EXPECT_TRUE(fs::exists(at("dir") / "inside"));
    EXPECT_TRUE(create_empty_file(at("missing") / "marker"));
    EXPECT_FALSE(fs::exists(at("missing")));
}

#ifndef _WIN32  // links need a privilege on Windows; FIFOs and devices are POSIX entries

TEST_F(FileAccess, LinkIsReplacedNeverFollowed) {
    const fs::path outside = at("notes.txt");
    testing::write_file(outside, "precious");
    fs::create_symlink(outside, at("marker"));
    EXPECT_FALSE(create_empty_file(at("marker")));
    EXPECT_EQ(testing::read_file_text(outside), "precious");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at("marker"))));
    // A dangling link is no different: the file it names is never created.
    fs::remove(at("marker"));
    fs::create_symlink(at("created-through-link"), at("marker"));
    EXPECT_FALSE(create_empty_file(at("marker")));
    EXPECT_FALSE(fs::exists(at("created-through-link")));
}

TEST_F(FileAccess, LinkToAnEndlessDeviceIsRefused) {
    fs::create_symlink("/dev/zero", at("zero"));
    EXPECT_FALSE(read_regular_file(at("zero")));
}

// Runs `read` and requires it to return without waiting on `fifos`; a read that does block is freed
// by opening the FIFOs for writing, so the test fails instead of hanging.
void expect_no_wait(const std::vector<fs::path>& fifos, const std::function<void()>& read) {
    auto done = std::async(std::launch::async, read);
    if (done.wait_for(10s) == std::future_status::ready) return;
    ADD_FAILURE() << "the read waited on a FIFO";
    for (int attempt = 0; done.wait_for(100ms) != std::future_status::ready && attempt < 100; ++attempt) {
        for (const fs::path& fifo : fifos) {
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
        }
    }
}

// Every file that agents share is read with the same care: a FIFO in its place is skipped at once.
class SharedFileIsAFifo : public testing::HomeTest {
protected:
    fs::path fifo(const fs::path& path) {
        fs::create_directories(path.parent_path());
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
        return path;
    }
};

TEST_F(SharedFileIsAFifo, EveryReaderSkipsIt) {
    const std::vector<fs::path> fifos = {
        fifo(owlery() / "scout" / "info.json"),
        fifo(home() / "psyches" / "tracked" / "agents" / "scout" / "info.json"),
        fifo(owlery() / ".session-cache"),
        fifo(home() / "status" / ".psyche-wrapper-1.pid"),
    };
    expect_no_wait(fifos, [&] {
        EXPECT_FALSE(read_info_json(owlery() / "scout"));
        EXPECT_FALSE(tracked_summary("scout"));
        forget_session("scout");
        EXPECT_EQ(testing::line_texts(check_wrapper_pid_files(testing::env_home(), true)),
                  std::vector<std::string>{"pass pid files: 0 wrapper pid files, all alive"});
    });
    for (const fs::path& path : fifos) EXPECT_TRUE(fs::is_fifo(path)) << path;
}

#endif

}  // namespace
}  // namespace kiv
