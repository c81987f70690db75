// The resource stream over the module-resource stand-in.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cmn/cmn_stream_resource.h"
#include "support/cmn_log_capture.h"
#include "winapi/resource.h"
#include "winapi/winconfig.h"

namespace {

const char kTen[] = "0123456789";
const WinResourceEntry kTable[] = {
    {"TESTDATA", "TEN", kTen, 10},
    {"TESTDATA", "\"MYRES\"", kTen + 2, 5},
    {nullptr, nullptr, nullptr, 0},
};

class CmnStreamResource : public ::testing::Test {
 protected:
  void SetUp() override { winconfig::SetExtraResources(kTable); }
  void TearDown() override { winconfig::SetExtraResources(nullptr); }
};

TEST_F(CmnStreamResource, ReadsAndSeeksWithinTheResource) {
  cmnStreamResource s(L"", nullptr, L"TESTDATA", L"TEN");
  EXPECT_EQ(10u, s.getSize());
  char b[8] = {};
  uint32_t n = 0;
  EXPECT_EQ(8u, s.seek(8, 0));
  ASSERT_TRUE(s.read(b, 4, n));
  EXPECT_EQ("89", std::string(b, n));
  ASSERT_TRUE(s.read(b, 4, n));
  EXPECT_EQ(0u, n);
  EXPECT_EQ(10u, s.seek(10, 0));
  EXPECT_EQ(cmnStream::SeekFailed, s.seek(11, 0));
  EXPECT_EQ(87u, s.getError());
  EXPECT_EQ(cmnStream::SeekFailed, s.seek(-11, 2));
  EXPECT_EQ(cmnStream::SeekFailed, s.seek(INT64_MIN, 1));
  EXPECT_EQ(10u, s.tell());
  EXPECT_FALSE(s.write("x", 1, n));
  EXPECT_EQ(5u, s.getError());

  // A name kept with its quotes is found by the bare name.
  cmnStreamResource quoted(L"", nullptr, L"TESTDATA", L"MYRES");
  ASSERT_TRUE(quoted.read(b, 8, n));
  EXPECT_EQ("23456", std::string(b, n));

  // The module's own resources, through the same stand-in.
  cmnStreamResource profile(L"", nullptr, L"PROFILES", L"SRGB.ICM");
  HRSRC r = FindResourceW(nullptr, L"SRGB.ICM", L"PROFILES");
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(SizeofResource(nullptr, r), profile.getSize());
}

TEST_F(CmnStreamResource, AMissingResourceFailsEveryOperation) {
  rixtest::LogCapture log;
  cmnStreamResource missing(L"", nullptr, L"TESTDATA", L"NOPE");
  char b[4];
  uint32_t n = 5;
  EXPECT_FALSE(missing.read(b, 4, n));
  EXPECT_EQ(0u, n);
  EXPECT_EQ(0x20000002u, missing.getError());
  EXPECT_TRUE(missing.isError());
  EXPECT_EQ(1, log.count(1, "cmnStreamResource::_load: Failed to load given resource; name: NOPE, "
                            "err: 1814"));
  EXPECT_EQ(cmnStream::SeekFailed, missing.seek(0, 0));
  try {
    missing.getSize();
    ADD_FAILURE();
  } catch (const cmnException &e) {
    EXPECT_STREQ("cmnStreamResource::getSize: Failed to load resource data; nm: NOPE, sect: TESTDATA",
                 e.what());
    EXPECT_NE(0u, e.code);  // a failure never travels as success
  }

  // The table holds named resources only: every id is missing.
  cmnStreamResource byId(L"", nullptr, L"TESTDATA", 7u);
  EXPECT_FALSE(byId.peek(b, 4, n, false));
  EXPECT_TRUE(log.contains("Failed to load given resource; id: 7, err: 1814"));
  try {
    byId.getSize();
    ADD_FAILURE();
  } catch (const cmnException &e) {
    EXPECT_STREQ("cmnStreamResource::getSize: Failed to load resource data; id: 7, sect: TESTDATA",
                 e.what());
  }
  // An id above 0x10000 would be read as a name pointer: refused.
  cmnStreamResource wild(L"", nullptr, L"TESTDATA", 0x12345678u);
  EXPECT_EQ(cmnStream::SeekFailed, wild.seek(0, 0));
  EXPECT_TRUE(log.contains("id: 305419896, err: 87"));
  // A type nobody has.
  const void *data = nullptr;
  EXPECT_EQ(1813u, CmnLoadResource(L"", nullptr, L"NOTYPE", L"TEN", &data, nullptr));
  EXPECT_EQ(0u, CmnLoadResource(L"", nullptr, L"TESTDATA", L"ten", &data, nullptr));
  EXPECT_EQ(kTen, data);
}

}  // namespace
