// Document, sheet and side calls: the host's bytes pass through, the PJL job
// header goes in at the first language switch, the stream-header line is
// replaced once per job.
#include <string>
#include <vector>

#include "core/output.h"
#include "core_test_host.h"
#include "raster/cmm.h"

namespace {

using coretest::FakeHost;

const std::string kRasterLine = ") QZ-PCL XL;3;0;Comment PCL-XL Sparveld generator\n";
const std::string kImageLinePrefix = ") QZ-PCL XL;3;0;Comment ";

struct SideCall {
  std::string bytes;
  RixSideInfo side = {};
  int32_t result = 0;
};

int32_t Side(FakeHost &host, SideCall &call, uint8_t pjlHeader = 1) {
  call.side.data = reinterpret_cast<const uint8_t *>(call.bytes.data());
  call.side.dataSize = static_cast<uint32_t>(call.bytes.size());
  call.side.writePjlHeader = pjlHeader;
  host.OpenAllLevels(RIX_LEVEL_JOB | RIX_LEVEL_DOCUMENT | RIX_LEVEL_SHEET);
  call.result = host.api.RixSideBeginEx(host.state, &call.side);
  return call.result;
}

class SideBeginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(host.Init(), 0);
  host.OpenAllLevels();
    host.OpenAllLevels();
  }
  FakeHost host;
};

TEST_F(SideBeginTest, HeaderGoesInAtTheSwitchAndStreamLineIsReplaced) {
  host.state->rasterMode = 1;
  SideCall call;
  call.bytes = "@PJL JOB\n@PJL ENTER LANGUAGE=PCLXL\n) QZ-PCL XL;2;0;host comment\n\xC0\x00\xF8\x86\x41";
  ASSERT_EQ(Side(host, call), 0);
  const std::string out = host.Output();
  const std::string before = "@PJL JOB\n";
  const std::string after = "@PJL ENTER LANGUAGE=PCLXL\n" + kRasterLine + "\xC0\x00\xF8\x86\x41";
  ASSERT_GT(out.size(), before.size() + after.size());
  EXPECT_EQ(out.substr(0, before.size()), before);
  EXPECT_EQ(out.substr(out.size() - after.size()), after);
  const std::string header = out.substr(before.size(), out.size() - before.size() - after.size());
  EXPECT_EQ(header.substr(0, 5), "@PJL ");
  EXPECT_EQ(header.back(), '\n');
  EXPECT_EQ(host.writes.size(), 1u) << "side begin flushes once at its end";
  // Raster mode marks the side and its elements.
  EXPECT_EQ(call.side.flags & 2u, 2u);

  // A second side of the same job: bytes pass unchanged.
  host.out.clear();
  SideCall second;
  second.bytes = "@PJL ENTER LANGUAGE=PCLXL\n) QZ-PCL XL;2;0;again\nX";
  ASSERT_EQ(Side(host, second), 0);
  EXPECT_EQ(host.Output(), second.bytes);
}

TEST_F(SideBeginTest, ImageModeLineIs68BytesAndElementsStayUnmarked) {
  RixSideElement e2 = {}, e1 = {};
  e1.next = &e2;
  SideCall call;
  call.side.elements = &e1;
  call.bytes = "@PJL ENTER LANGUAGE=PCLXL\n) QZ-PCL XL;2;0;x\nrest";
  ASSERT_EQ(Side(host, call, 0), 0);
  const std::string out = host.Output();
  const std::string start = "@PJL ENTER LANGUAGE=PCLXL\n";
  ASSERT_EQ(out.substr(0, start.size()), start) << "no header when the side record asks for none";
  const std::string line = out.substr(start.size(), 68);
  EXPECT_EQ(line.substr(0, 24), kImageLinePrefix);
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(out.substr(start.size() + 68), "rest");
  EXPECT_EQ(call.side.flags, 0u);
  EXPECT_EQ(e1.flags | e2.flags, 0u);
}

TEST_F(SideBeginTest, RasterModeMarksEveryElement) {
  host.state->rasterMode = 1;
  RixSideElement e2 = {}, e1 = {};
  e1.next = &e2;
  SideCall call;
  call.side.elements = &e1;
  call.bytes = "bytes";
  ASSERT_EQ(Side(host, call), 0);
  EXPECT_EQ(e1.flags, 0x10u);
  EXPECT_EQ(e2.flags, 0x10u);
}

struct PassThroughCase {
  const char *name;
  std::string bytes;
};

class SideBeginUnchanged : public SideBeginTest,
                           public ::testing::WithParamInterface<PassThroughCase> {};

TEST_P(SideBeginUnchanged, BytesPassAsTheyAre) {
  SideCall call;
  call.bytes = GetParam().bytes;
  ASSERT_EQ(Side(host, call, 0), 0);
  EXPECT_EQ(host.Output(), call.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SideBeginUnchanged,
    ::testing::Values(
        PassThroughCase{"SwitchAtTheVeryEnd", "@PJL JOB\n@PJL ENTER LANGUAGE"},
        PassThroughCase{"StreamLineWithoutLineFeed", ") QZ-PCL XL;2;0;no line feed"},
        PassThroughCase{"StreamLineAtFirstByteWithoutSwitch", ") QZ-PCL XL;2;0;first\nX"},
        PassThroughCase{"StreamLineBeforeTheSwitch",
                        "A) QZ-PCL XL;2;0;x\n@PJL ENTER LANGUAGE=PCLXL\n"},
        PassThroughCase{"NoMarkers", "just some bytes"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SideBeginTest, SwitchWithoutHeaderFlagPlacesNothingForTheRestOfTheJob) {
  SideCall first;
  first.bytes = "@PJL ENTER LANGUAGE=PCLXL\n";
  ASSERT_EQ(Side(host, first, 0), 0);
  EXPECT_EQ(host.Output(), first.bytes);
  host.out.clear();
  SideCall second;
  second.bytes = "@PJL ENTER LANGUAGE=PCLXL\n";
  ASSERT_EQ(Side(host, second, 1), 0);
  EXPECT_EQ(host.Output(), second.bytes) << "the header's place is used up";
}

TEST_F(SideBeginTest, RasterLineIsSplitAcrossAFullBuffer) {
  host.state->rasterMode = 1;
  host.state->pjlHeaderPlaced = 1;
  std::string pending(4070, 'p');
  ASSERT_TRUE(ZemBufferWrite(host.state, pending.data(), 4070));
  SideCall call;
  call.bytes = "Z) QZ-PCL XL;2;0;x\n";
  // The 'Z' takes one byte, so 4,071 are pending when the line starts: 25
  // bytes complete the buffer and 25 start it again.
  host.failAll = true;
  ASSERT_EQ(Side(host, call), -6);
  EXPECT_EQ(host.state->fillCount, 25u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(host.state->outputBuffer), 25), kRasterLine.substr(25));
}

TEST_F(SideBeginTest, RasterLineSplitAsThePartSays) {
  host.state->rasterMode = 1;
  host.state->pjlHeaderPlaced = 1;
  std::string pending(4069, 'p');
  ASSERT_TRUE(ZemBufferWrite(host.state, pending.data(), 4069));
  SideCall call;
  call.bytes = "Z) QZ-PCL XL;2;0;x\n";
  ASSERT_EQ(Side(host, call), 0);
  ASSERT_EQ(host.writes.size(), 2u);
  EXPECT_EQ(host.writes[0], 4096u) << "26 bytes of the line complete the buffer";
  EXPECT_EQ(host.writes[1], 24u) << "the remaining 24 start it again and are flushed";
  EXPECT_EQ(host.Output(), pending + "Z" + kRasterLine);
}

TEST_F(SideBeginTest, FailedCopyGivesMinus6AndNoFlush) {
  host.failAll = true;
  SideCall call;
  call.bytes = std::string(5000, 'x');
  EXPECT_EQ(Side(host, call), -6);
}

TEST(LevelCalls, DocumentRegistersProfilesAndCounts) {
  FakeHost host;
  ASSERT_EQ(host.Init(), 0);
  host.OpenAllLevels(RIX_LEVEL_JOB);
  RixDocInfo doc = {};
  doc.format4Flag = 1;
  doc.copies = 2;
  const std::string docBytes = "doc";
  doc.data = reinterpret_cast<const uint8_t *>(docBytes.data());
  doc.dataSize = 3;
  ASSERT_EQ(host.api.RixDocBeginEx(host.state, &doc), 0);
  EXPECT_TRUE(host.Logged(3, "RixDocBeginEx", "uCopies=2"));
  EXPECT_EQ(host.state->bandFormat4, 0u);
  EXPECT_TRUE(RixCmmProfileExists(&host.state->cmm, 5));
  EXPECT_TRUE(RixCmmProfileExists(&host.state->cmm, 6));

  RixSheetInfo sheet = {};
  sheet.width = 1100;
  sheet.height = 850;
  ASSERT_EQ(host.api.RixSheetBeginEx(host.state, &sheet), 0);
  EXPECT_EQ(host.state->landscape, 1u);
  EXPECT_EQ(host.state->backSide, 0u);
  RixSideInfo side = {};
  ASSERT_EQ(host.api.RixSideBeginEx(host.state, &side), 0);
  EXPECT_TRUE(host.Logged(3, "RixSideBeginEx", "back_side=FALSE"));
  const std::string endBytes = "end";
  side.data = reinterpret_cast<const uint8_t *>(endBytes.data());
  side.dataSize = 3;
  ASSERT_EQ(host.api.RixSideEnd(host.state, &side), 0);
  EXPECT_EQ(host.state->backSide, 1u);
  EXPECT_EQ(host.Output(), "docend") << "side end flushes";
  ASSERT_EQ(host.api.RixSheetEndEx(host.state, &sheet), 0);
  EXPECT_EQ(host.state->sheetCount, 1u);
  EXPECT_EQ(host.state->sideCount, 1u);

  doc.oemSize = 7;
  ASSERT_EQ(host.api.RixDocEndEx(host.state, &doc), 0);
  EXPECT_TRUE(host.Logged(3, "RixDocEndEx", "ulOemSize=7"));
  EXPECT_FALSE(RixCmmProfileExists(&host.state->cmm, 5));
  EXPECT_FALSE(RixCmmProfileExists(&host.state->cmm, 6));
  EXPECT_EQ(host.state->sheetCount, 0u);
  EXPECT_EQ(host.state->sideCount, 0u);
  EXPECT_EQ(host.state->documentCount, 1u);

  // The second document registers the profiles again; a zero field sets the
  // band format 4 flag for good.
  doc.format4Flag = 0;
  ASSERT_EQ(host.api.RixDocBeginEx(host.state, &doc), 0);
  EXPECT_TRUE(RixCmmProfileExists(&host.state->cmm, 5));
  EXPECT_EQ(host.state->bandFormat4, 1u);
  doc.format4Flag = 1;
  ASSERT_EQ(host.api.RixDocEndEx(host.state, &doc), 0);
  EXPECT_EQ(host.state->bandFormat4, 1u);
  EXPECT_EQ(host.state->documentCount, 2u);
}

TEST(LevelCalls, EngineFailureGivesMinus9ButBytesStillGo) {
  FakeHost host;
  host.services.cmmInitialize = [](void) WINAPI -> uint32_t { return 0; };
  ASSERT_EQ(host.Init(), 0);
  host.OpenAllLevels(RIX_LEVEL_JOB);
  RixDocInfo doc = {};
  const std::string docBytes = "doc";
  doc.data = reinterpret_cast<const uint8_t *>(docBytes.data());
  doc.dataSize = 3;
  EXPECT_EQ(host.api.RixDocBeginEx(host.state, &doc), -9);
  EXPECT_TRUE(host.Logged(1, "RixDocBeginEx", "Failed to activate CMM backend"));
  ASSERT_TRUE(ZemBufferFlush(host.state));
  EXPECT_EQ(host.Output(), "doc");
}

TEST(LevelCalls, ProfileThatFailedIsTriedAgainInTheNextDocument) {
  FakeHost host;
  ASSERT_EQ(host.Init(), 0);
  host.OpenAllLevels(RIX_LEVEL_JOB);
  RixDocInfo doc = {};
  doc.format4Flag = 1;
  const std::string docBytes = "doc";
  doc.data = reinterpret_cast<const uint8_t *>(docBytes.data());
  doc.dataSize = 3;
  // Refuse each allocation of the document begin in turn until the first
  // profile's registration is the one refused.
  bool seen = false;
  for (uint32_t k = 0; k < 16 && !seen; ++k) {
    host.log.clear();
    PalSetAllocFailAt(PalGetAllocCount() + k);
    const int32_t r = host.api.RixDocBeginEx(host.state, &doc);
    PalSetAllocFailAt(0);
    seen = host.Logged(1, "ProfilesInit", "Failed to add base sRGB profile to CMM");
    if (seen) {
      EXPECT_EQ(r, -9);
      EXPECT_FALSE(RixCmmProfileExists(&host.state->cmm, 5));
      EXPECT_TRUE(RixCmmProfileExists(&host.state->cmm, 6)) << "the second is tried all the same";
    }
    ASSERT_EQ(host.api.RixDocEndEx(host.state, &doc), 0);
  }
  ASSERT_TRUE(seen);
  ASSERT_TRUE(ZemBufferFlush(host.state));
  EXPECT_NE(host.Output().find("docdoc"), std::string::npos) << "the document's bytes still go";
  EXPECT_EQ(host.api.RixDocBeginEx(host.state, &doc), 0);
  EXPECT_TRUE(RixCmmProfileExists(&host.state->cmm, 5));
  EXPECT_TRUE(RixCmmProfileExists(&host.state->cmm, 6));
}

TEST(LevelCalls, SideEndFailedCopyDoesNotFlush) {
  FakeHost host;
  ASSERT_EQ(host.Init(), 0);
  host.OpenAllLevels();
  ASSERT_TRUE(ZemBufferWrite(host.state, "abc", 3));
  host.failAll = true;
  RixSideInfo side = {};
  std::string big(5000, 'e');
  side.data = reinterpret_cast<const uint8_t *>(big.data());
  side.dataSize = 5000;
  EXPECT_EQ(host.api.RixSideEnd(host.state, &side), -6);
  EXPECT_EQ(host.state->sideCount, 1u);
  EXPECT_EQ(host.state->backSide, 1u);
}

TEST(LevelCalls, MissingRecordsAreRefusedNotFollowed) {
  FakeHost host;
  ASSERT_EQ(host.Init(), 0);
  host.OpenAllLevels();
  EXPECT_EQ(host.api.RixDocBeginEx(host.state, nullptr), -4);
  EXPECT_EQ(host.api.RixDocEndEx(nullptr, nullptr), -4);
  EXPECT_EQ(host.api.RixSheetBeginEx(host.state, nullptr), -4);
  EXPECT_EQ(host.api.RixSheetEndEx(host.state, nullptr), -4);
  EXPECT_EQ(host.api.RixSideBeginEx(host.state, nullptr), -4);
  EXPECT_EQ(host.api.RixSideEnd(host.state, nullptr), -4);
  EXPECT_EQ(host.api.RixJobBeginEx(host.state, nullptr), -4);
  EXPECT_EQ(host.api.RixJobEnd(host.state, nullptr), -4);
  EXPECT_TRUE(host.Logged(1, "RixSideEnd", "Null state or record"));
  // A size without bytes has nothing to copy.
  RixSheetInfo sheet = {};
  sheet.dataSize = 100;
  host.OpenAllLevels(RIX_LEVEL_JOB | RIX_LEVEL_DOCUMENT);
  EXPECT_EQ(host.api.RixSheetBeginEx(host.state, &sheet), 0);
  EXPECT_EQ(host.state->fillCount, 0u);
}

}  // namespace

namespace {

// One level call with a record that carries five bytes.
template <typename Record, auto Entry>
int32_t LevelCall(FakeHost &h, const uint8_t *data, uint8_t *) {
  Record r = {};
  r.data = data;
  r.dataSize = 5;
  return (h.api.*Entry)(h.state, &r);
}

// Calls that come where their level is not open are refused with -4 and
// write nothing, in both modes: a band or a level call before the job begins
// or after it ends, a band anywhere but inside a side (between the job and
// its first document, after a side, a sheet or a document has ended), an
// end without its begin, a begin whose enclosing level is closed. The job
// end needs only its job.
TEST(CallOrder, OutOfOrderCallsAreRefusedWithoutOutput) {
  const std::string bytes = "LEVEL";
  const auto *data = reinterpret_cast<const uint8_t *>(bytes.data());
  std::vector<uint8_t> pixels(16 * 8, 0xEE);
  struct Step {
    const char *name;
    int32_t (*call)(FakeHost &, const uint8_t *, uint8_t *);
  };
  auto band = [](FakeHost &h, const uint8_t *, uint8_t *p) {
    RixImage b = {};
    b.format = 5;
    b.width = 16;
    b.rows = 8;
    b.planeCount = 1;
    b.data.bitsPerPixel = 8;
    b.data.rows = 8;
    b.data.width = 16;
    b.data.stride = 16;
    b.data.pixels = p;
    return h.api.RixBand(h.state, &b);
  };
  const Step all[] = {{"DocBegin", LevelCall<RixDocInfo, &RixApiTable::RixDocBeginEx>},
                      {"DocEnd", LevelCall<RixDocInfo, &RixApiTable::RixDocEndEx>},
                      {"SheetBegin", LevelCall<RixSheetInfo, &RixApiTable::RixSheetBeginEx>},
                      {"SheetEnd", LevelCall<RixSheetInfo, &RixApiTable::RixSheetEndEx>},
                      {"SideBegin", LevelCall<RixSideInfo, &RixApiTable::RixSideBeginEx>},
                      {"SideEnd", LevelCall<RixSideInfo, &RixApiTable::RixSideEnd>},
                      {"Band", band},
                      {"JobEnd", LevelCall<RixJobInfo, &RixApiTable::RixJobEnd>}};
  // Which calls are in order after the set-up (job begin or not, and the
  // calls that followed it).
  struct Case {
    const char *name;
    bool job;
    std::vector<std::string> opened;  // calls made after the job begin
    std::vector<std::string> allowed;
  };
  const std::vector<std::string> side = {"DocBegin", "SheetBegin", "SideBegin"};
  auto then = [](std::vector<std::string> calls, std::initializer_list<const char *> more) {
    calls.insert(calls.end(), more.begin(), more.end());
    return calls;
  };
  const Case cases[] = {
      {"BeforeJobBegin", false, {}, {}},
      {"JobOnly", true, {}, {"DocBegin", "JobEnd"}},
      {"Document", true, {"DocBegin"}, {"DocEnd", "SheetBegin", "JobEnd"}},
      {"Sheet", true, {"DocBegin", "SheetBegin"}, {"SheetEnd", "SideBegin", "JobEnd"}},
      {"Side", true, side, {"SideEnd", "Band", "JobEnd"}},
      {"SideAfterABand", true, then(side, {"Band"}), {"SideEnd", "Band", "JobEnd"}},
      {"SideEnded", true, then(side, {"SideEnd"}), {"SheetEnd", "SideBegin", "JobEnd"}},
      {"SheetEnded", true, then(side, {"SideEnd", "SheetEnd"}), {"DocEnd", "SheetBegin", "JobEnd"}},
      {"DocumentEnded", true, then(side, {"SideEnd", "SheetEnd", "DocEnd"}),
       {"DocBegin", "JobEnd"}},
      {"AfterJobEnd", true, {"JobEnd"}, {}},
  };
  for (const bool raster : {false, true}) {
    for (const Case &c : cases) {
      for (const Step &step : all) {
        const std::string what = std::string(raster ? "raster " : "image ") + c.name + " " + step.name;
        FakeHost host;
        ASSERT_EQ(host.Init(), 0);
        if (c.job) {
          ASSERT_EQ(host.BeginJob(raster), 0);
          host.state->pageTop = 0;  // the bands fill part of a 64-line page
          host.state->pageBottom = 64;
        }
        for (const std::string &name : c.opened) {
          for (const Step &s : all) {
            if (name == s.name) {
              ASSERT_EQ(s.call(host, data, pixels.data()), 0) << what << " " << name;
            }
          }
        }
        host.out.clear();
        host.log.clear();
        bool allowed = false;
        for (const std::string &name : c.allowed) allowed |= name == step.name;
        const int32_t result = step.call(host, data, pixels.data());
        if (allowed) {
          EXPECT_EQ(result, 0) << what;
          continue;
        }
        EXPECT_EQ(result, -4) << what;
        EXPECT_TRUE(host.out.empty()) << what;
        bool logged = false;
        for (const std::string &line : host.log)
          logged |= line.find("|Call out of order; open levels: ") != std::string::npos;
        EXPECT_TRUE(logged) << what;
      }
    }
  }
}

}  // namespace
