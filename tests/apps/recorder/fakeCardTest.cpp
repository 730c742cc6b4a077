// KESTOL on a stand-in card that delivers blocks of its choosing: the file ends
// at the first 0xFC, whatever follows it in the same block.
#include "runProgram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace testing_support;

namespace {

struct BlockCase {
    const char* name;
    const char* blocks; // what the reads deliver, one block each
    const char* file;   // what the track file holds afterwards
};

class KestolBlocks : public ::testing::TestWithParam<BlockCase> {};

TEST_P(KestolBlocks, Stop) {
    const BlockCase& c = GetParam();
    TempDir dir;
    RunResult run = runProgram(KESTOL_ON_FAKE_CARD, {"take"}, {{"FAKE_CARD_BLOCKS", c.blocks}}, "",
                               std::chrono::seconds(60), dir.path().string());
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(readFile(dir.file("take")), c.file);
}

const std::vector<BlockCase> blockCases = {
    {"bytes_after_mark", "00903c40,00fc903c40fc", "00903c4000fc"},
    {"mark_first", "fc0102", "fc"},
    {"empty_reads", ",,0090,,3c40,10fc", "00903c4010fc"},
    {"full_then_mark", "0102030405060708090a0b0c0d0e0f1011121314,fc",
     "0102030405060708090a0b0c0d0e0f1011121314fc"},
};

INSTANTIATE_TEST_SUITE_P(, KestolBlocks, ::testing::ValuesIn(blockCases),
                         [](const auto& param) { return std::string(param.param.name); });

} // namespace
