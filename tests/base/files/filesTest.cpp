// Files read whole and written whole or not at all: the mode a new file gets
// from the umask, the old file kept until the new one is complete, nothing left
// behind by a writer that gives up, and a length filled in after the fact.
#include "files/files.h"
#include "runProgram.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace testing_support;
using Bytes = std::vector<std::uint8_t>;

namespace {

std::size_t entriesIn(const TempDir& dir) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        ++count;
    }
    return count;
}

} // namespace

TEST(WholeFile, ModeComesFromTheUmask) {
    struct Case {
        mode_t umask;
        mode_t mode;
    };
    for (Case c : {Case{022, 0644}, Case{077, 0600}, Case{002, 0664}}) {
        TempDir dir;
        mode_t before = ::umask(c.umask); // the test's own process, not the library
        std::string error;
        bool written = files::writeFileWhole(dir.file("new"), Bytes{1, 2, 3}, error);
        ::umask(before);
        ASSERT_TRUE(written) << error;
        struct stat status {};
        ASSERT_EQ(::stat(dir.file("new").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, c.mode) << std::oct << c.umask;
        EXPECT_EQ(readFile(dir.file("new")), std::string("\1\2\3"));
    }
}

TEST(WholeFile, OldFileKeptUntilNewIsWhole) {
    TempDir dir;
    writeFile(dir.file("f"), "old");
    {
        files::WholeFileWriter writer;
        std::string error;
        ASSERT_TRUE(writer.open(dir.file("f"), error)) << error;
        // More than the writer's buffer, so part of it is on the disk already.
        std::string big(200000, 'x');
        writer.write(big);
        EXPECT_EQ(readFile(dir.file("f")), "old");
        EXPECT_EQ(entriesIn(dir), 2u); // the file and the temporary
        // Given up: the old file is as it was and the temporary is gone.
    }
    EXPECT_EQ(readFile(dir.file("f")), "old");
    EXPECT_EQ(entriesIn(dir), 1u);

    files::WholeFileWriter writer;
    std::string error;
    ASSERT_TRUE(writer.open(dir.file("f"), error)) << error;
    std::string body(100000, 'b');
    writer.write("HEAD");
    writer.write(body);
    writer.put('!');
    EXPECT_EQ(writer.size(), 4u + body.size() + 1);
    // A length filled in last, once on the disk and once still in the buffer.
    const Bytes head = {'h', 'e', 'a', 'd'};
    writer.overwrite(0, head);
    writer.overwrite(4 + body.size(), Bytes{'?'});
    ASSERT_TRUE(writer.commit(error)) << error;
    EXPECT_EQ(readFile(dir.file("f")), "head" + body + "?");
    EXPECT_EQ(entriesIn(dir), 1u);
}

TEST(WholeFile, FailuresNameTheReason) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("folder"));
    struct Case {
        std::string path;
        std::string reason;
    };
    const Case cases[] = {
        {dir.file("folder"), "Is a directory"},
        {dir.file("missing/f"), "No such file or directory"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(files::writeFileWhole(c.path, Bytes{1}, error)) << c.path;
        EXPECT_EQ(error, c.reason) << c.path;
        Bytes data;
        error.clear();
        EXPECT_FALSE(files::readWholeFile(c.path, data, error)) << c.path;
        EXPECT_EQ(error, c.reason) << c.path;
    }
    EXPECT_EQ(entriesIn(dir), 1u);

    // A file read whole, as bytes and as text.
    std::string text(70000, 'q');
    writeFile(dir.file("r"), text);
    Bytes bytes;
    std::string read;
    std::string error;
    ASSERT_TRUE(files::readWholeFile(dir.file("r"), bytes, error)) << error;
    ASSERT_TRUE(files::readWholeFile(dir.file("r"), read, error)) << error;
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), text);
    EXPECT_EQ(read, text);
}
