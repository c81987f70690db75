// The output buffer and the job-data writer: what the host sees for each
// fill level and write size.
#include <numeric>

#include "core/output.h"
#include "core_test_host.h"

namespace {

using coretest::FakeHost;

// The step of 7 shares no factor with 256, so the pattern repeats after 256 bytes and not sooner.
// Different seeds for the pending and the new bytes make a lost or swapped piece show up in the
// comparison.
std::vector<uint8_t> Bytes(uint32_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (uint32_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// The pending count has to fit in the 4096-byte buffer, because the test asserts that filling it
// causes no host write.
struct BufferCase {
  const char *name;
  uint32_t pending;                  // bytes already in the buffer
  uint32_t write;                    // size of the ZemBufferWrite
  std::vector<uint32_t> hostWrites;  // what reaches the host during the call
  uint32_t pendingAfter;
};

class OutputBufferTest : public ::testing::TestWithParam<BufferCase> {};

TEST_P(OutputBufferTest, HostSeesWritesInOrder) {
  const BufferCase &c = GetParam();
  FakeHost host;
  ASSERT_EQ(host.Init(), 0);
  std::vector<uint8_t> first = Bytes(c.pending, 1), second = Bytes(c.write, 100);
  ASSERT_TRUE(ZemBufferWrite(host.state, first.data(), c.pending));
  ASSERT_TRUE(host.writes.empty());
  EXPECT_TRUE(ZemBufferWrite(host.state, second.data(), c.write));
  EXPECT_EQ(host.writes, c.hostWrites);
  EXPECT_EQ(host.state->fillCount, c.pendingAfter);
  // What is still buffered has to be pushed out first, since the final comparison is against the
  // bytes that reached the host.
  ASSERT_TRUE(ZemBufferFlush(host.state));
  EXPECT_EQ(host.state->fillCount, 0u);
  std::vector<uint8_t> all = first;
  all.insert(all.end(), second.begin(), second.end());
  EXPECT_EQ(host.out, all) << "bytes lost or reordered";
}

// PartExample: 4000 pending plus 96 of the 200 new bytes fill the buffer, 4096 go out and 104
// stay. A buffer that is exactly full waits for the next byte before it is sent. A write above
// 4096 skips the buffer, but the pending bytes go out ahead of it to keep the order.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, OutputBufferTest,
    ::testing::Values(BufferCase{"ZeroBytes", 10, 0, {}, 10},
                      BufferCase{"ExactlyFull", 4000, 96, {}, 4096},
                      BufferCase{"OneOver", 4000, 97, {4096}, 1},
                      BufferCase{"PartExample", 4000, 200, {4096}, 104},
                      BufferCase{"WholeBufferFromEmpty", 0, 4096, {}, 4096},
                      BufferCase{"LargerThanBuffer", 10, 5000, {10, 5000}, 0},
                      BufferCase{"LargerThanBufferNothingPending", 0, 4097, {4097}, 0},
                      BufferCase{"FullBufferThenOne", 4096, 1, {4096}, 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(OutputBuffer, FailedWriteIsReportedAndRemainderKept) {
  FakeHost host;
  ASSERT_EQ(host.Init(), 0);
  std::vector<uint8_t> a = Bytes(4000, 3), b = Bytes(200, 9);
  ASSERT_TRUE(ZemBufferWrite(host.state, a.data(), 4000));
  host.failAll = true;
  // The first 96 bytes complete the buffer and its flush fails. The call reports that, yet still
  // stores the other 104 bytes, which start at offset 96 of the source.
  EXPECT_FALSE(ZemBufferWrite(host.state, b.data(), 200));
  EXPECT_EQ(host.state->fillCount, 104u);
  EXPECT_EQ(0, std::memcmp(host.state->outputBuffer, b.data() + 96, 104));
  // A failing flush still empties the buffer.
  EXPECT_FALSE(ZemBufferFlush(host.state));
  EXPECT_EQ(host.state->fillCount, 0u);
}

TEST(OutputBuffer, LargeWriteStopsWhenPendingFlushFails) {
  FakeHost host;
  ASSERT_EQ(host.Init(), 0);
  std::vector<uint8_t> a = Bytes(10, 3), b = Bytes(5000, 9);
  ASSERT_TRUE(ZemBufferWrite(host.state, a.data(), 10));
  // The first host call is the flush of the 10 pending bytes, so that is the one to fail. Those
  // bytes are dropped and the fill count returns to 0.
  host.failAt = 1;
  EXPECT_FALSE(ZemBufferWrite(host.state, b.data(), 5000));
  EXPECT_EQ(host.calls, 1u) << "the large write must not go out after the failed flush";
  EXPECT_EQ(host.state->fillCount, 0u);
}

TEST(JobDataWrite, NothingToWriteNeverCallsHost) {
  FakeHost host;
  ASSERT_EQ(host.Init(), 0);
  uint8_t byte = 1;
  EXPECT_TRUE(JobDataWrite(host.state, &byte, 0));
  EXPECT_TRUE(JobDataWrite(host.state, nullptr, 5));
  // A null state counts as nothing to write and gives success, just like a zero size or null data.
  EXPECT_TRUE(JobDataWrite(nullptr, &byte, 1));
  EXPECT_EQ(host.calls, 0u);
  EXPECT_TRUE(JobDataWrite(host.state, &byte, 1));
  EXPECT_EQ(host.lastContext, 0x1234u) << "the host context of the initialisation";
}

TEST(RixWrite, GoesAheadOfPendingBytes) {
  FakeHost host;
  ASSERT_EQ(host.Init(), 0);
  ASSERT_TRUE(ZemBufferWrite(host.state, "pending", 7));
  // RixWrite passes its bytes straight to the host, so they overtake the seven still buffered. A
  // host failure comes back as -6.
  EXPECT_EQ(host.api.RixWrite(host.state, 6, "direct"), 0);
  ASSERT_TRUE(ZemBufferFlush(host.state));
  EXPECT_EQ(host.Output(), "directpending");
  host.failAll = true;
  EXPECT_EQ(host.api.RixWrite(host.state, 6, "direct"), -6);
}

}  // namespace
