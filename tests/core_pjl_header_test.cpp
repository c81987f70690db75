// The PJL job header: golden texts over a fixed world (clock, zone, GUID,
// machine, domain, OS), the hold/colour/quality/media tables, and values
// that try to break out of their PJL lines.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/pjl_header.h"
#include "core/rix_state.h"
#include "winapi/computer.h"
#include "winapi/lasterror.h"
#include "winapi/netapi.h"
#include "winapi/version.h"
#include "winapi/winconfig.h"

namespace {

// The returned pointers refer to the strings held here, so the lists must not be changed while a
// header is being written.
class FakeListHolder : public RixHostListHolder {
 public:
  int32_t copies = 0;
  std::wstring sources, types, counts;
  int32_t CopyCount() override { return copies; }
  const wchar_t *MediaSources() override { return sources.c_str(); }
  const wchar_t *MediaTypes() override { return types.c_str(); }
  const wchar_t *Copies() override { return counts.c_str(); }
};

// Settings object that notes the order in which it is queried. The duplex query is left out of
// that record and answers 0; tests that need another duplex value put it in the state.
class FakeSettings : public RixHostSettings {
 public:
  bool orientation = false;
  bool perCopy = false;
  FakeListHolder holder;
  std::vector<std::string> calls;
  uint32_t HostDuplexSetting() override { return 0; }
  bool OrientationQuery() override {
    calls.push_back("orientation");
    return orientation;
  }
  bool PerCopyListsQuery() override {
    calls.push_back("percopy");
    return perCopy;
  }
  RixHostListHolder *ListHolder() override {
    // Logged on every request, so a test can count how often the holder is fetched. The holder
    // stays owned by this object.
    calls.push_back("holder");
    return &holder;
  }
};

// 13:07:09 UTC on 5 March 2024, in a zone one hour east of UTC.
void FixWorld() {
  // Start from a clean configuration, then pin every source that would make the golden text vary
  // from run to run or between machines.
  winconfig::Reset();
  // The third field is the day of the week, 2 for Tuesday, and the day of the month follows it.
  SYSTEMTIME utc{2024, 3, 2, 5, 13, 7, 9, 0};
  winconfig::SetFixedClock(utc);
  TIME_ZONE_INFORMATION zone{};
  // Windows defines UTC as local time plus bias, so a zone east of UTC has a negative one.
  // 13:07:09 UTC becomes 14:07:09 local, which is the time seen in JobAcct4.
  zone.Bias = -60;
  winconfig::SetFixedTimeZone(zone);
  GUID g{0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  // The list holds a single GUID, which ends up in JobAcct5. A test that compares two whole
  // headers sets it again before the second.
  winconfig::SetFixedGuids({g});
  winconfig::SetComputerName(L"printhost", L"example.test");
  winconfig::SetJoinInformation(NERR_Success, NetSetupDomainName, L"EXAMPLE");
  winconfig::SetOsVersion(10, 0, 19045, VER_NT_WORKSTATION);
}

// The fixed values live outside the fixture object, so they have to be removed after each test or
// they would carry over into the next one.
void ClearWorld() {
  winconfig::ClearComputerName();
  winconfig::ClearJoinInformation();
  winconfig::ClearOsVersion();
  winconfig::Reset();
}

// Each test gets its own state and world. The user, document and model set here are the fallbacks
// used when no spooler information is attached.
class PjlHeader : public ::testing::Test {
 protected:
  void SetUp() override {
    FixWorld();
    state.reset(new RixState());
    wcscpy(state->modelName, L"Verdanel C500");
    state->jobUserName = L"alice";
    state->jobDocumentName = L"Report";
  }
  void TearDown() override { ClearWorld(); }

  // The header as written after the pending prologue bytes.
  std::string Header(const std::string &prologue = "") {
    // The prologue stands in for bytes the host has already sent through the buffer, and the
    // header writer can look through them. Setting the fill count anew on each call also discards
    // the previous header, so one test can call this repeatedly.
    memcpy(state->outputBuffer, prologue.data(), prologue.size());
    state->fillCount = static_cast<uint32_t>(prologue.size());
    EXPECT_EQ(0, WritePjlJobHeader(state.get()));
    // The text is read directly from the buffer, so prologue and header together must fit in it
    // without a flush. A flush would reset the fill count this length is computed from.
    return std::string(reinterpret_cast<const char *>(state->outputBuffer) + prologue.size(),
                       state->fillCount - prologue.size());
  }

  std::vector<std::string> Lines(const std::string &header) {
    std::vector<std::string> lines;
    std::istringstream in(header);
    // getline splits at line feeds only, so a stray carriage return stays in the line and can be
    // detected. The final line feed does not produce an extra empty line.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The lines of the header that start with the given text.
  std::vector<std::string> LinesWith(const std::string &header, const std::string &start) {
    std::vector<std::string> out;
    for (const std::string &line : Lines(header))
      if (line.rfind(start, 0) == 0) out.push_back(line);
    return out;
  }

  std::unique_ptr<RixState> state;
};

TEST_F(PjlHeader, GoldenWithoutSpoolerInformation) {
  // The second part of the DMINFO value is the JobAcct4 time again, each digit written as the hex
  // of its ASCII code: 2024 gives 32303234, and the closing 09 gives 3039.
  const std::string expected =
      "@PJL SET STRINGCODESET=UTF8\n"
      "@PJL SET JOBATTR=\"JobAcct1=alice\"\n"
      "@PJL SET JOBATTR=\"JobAcct2=printhost.example.test\"\n"
      "@PJL SET JOBATTR=\"JobAcct3=EXAMPLE\"\n"
      "@PJL SET JOBATTR=\"JobAcct4=20240305140709\"\n"
      "@PJL SET JOBATTR=\"JobAcct5=01234567-89AB-CDEF-0123-456789ABCDEF\"\n"
      "@PJL SET JOBATTR=\"JobAcct9=\"\n"
      "@PJL DMINFO ASCIIHEX=\"0400040101020D10100115"
      "3230323430333035313430373039\"\n"
      "@PJL SET USERNAME=\"alice\"\n"
      "@PJL SET JOBNAME=\"Report\"\n"
      "@PJL SET JOBATTR=\"OS = Windows\"\n"
      "@PJL SET JOBATTR=\"OS Version = 10.0.19045.1\"\n"
      "@PJL SET JOBATTR=\"Render Name = Verdanel C500\"\n"
      "@PJL SET JOBATTR=\"Render Version = 24.3.1400.1947\"\n"
      "@PJL SET FASTPAGEFIRST=YES\n"
      "@PJL SET HOLD=OFF\n"
      "@PJL SET GRAYSCALE=COMPOSITE\n"
      "@PJL SET PLANESINUSE=1\n";
  EXPECT_EQ(expected, Header());
}

TEST_F(PjlHeader, SpoolerInformationWins) {
  JOB_INFO_2W job{};
  job.pUserName = const_cast<wchar_t *>(L"bob");
  // The leading backslashes of the spooler's machine name are kept, so JobAcct2 holds it as given
  // and not the computer's own DNS name.
  job.pMachineName = const_cast<wchar_t *>(L"\\\\ws17");
  job.pDocument = const_cast<wchar_t *>(L"Line one\nLine two\r");
  // The submission time is taken as UTC and converted, so 13:07:09 appears as 140709 in JobAcct4.
  job.Submitted = SYSTEMTIME{2024, 3, 2, 5, 13, 7, 9, 0};
  DRIVER_INFO_5W driver{};
  driver.pName = const_cast<wchar_t *>(L"Verdanel PCL6");
  state->jobInfo = &job;
  state->driverInfo = &driver;
  std::string h = Header();
  // The state outlives these local records, so its pointers are cleared as soon as the header is
  // written.
  state->jobInfo = nullptr;
  state->driverInfo = nullptr;
  EXPECT_NE(std::string::npos, h.find("@PJL SET JOBATTR=\"JobAcct1=bob\"\n"));
  EXPECT_NE(std::string::npos, h.find("@PJL SET JOBATTR=\"JobAcct2=\\\\ws17\"\n"));
  EXPECT_NE(std::string::npos, h.find("JobAcct4=20240305140709"));
  EXPECT_NE(std::string::npos, h.find("@PJL SET USERNAME=\"bob\"\n"));
  // The line feed becomes a blank; the carriage return too, so no control
  // character is left inside the quoted value.
  EXPECT_NE(std::string::npos, h.find("@PJL SET JOBNAME=\"Line one Line two \"\n"));
  // The driver name replaces the model name. A count of one shows that the two are not both
  // written.
  EXPECT_EQ(1u, LinesWith(h, "@PJL SET JOBATTR=\"Render Name").size());
  EXPECT_NE(std::string::npos, h.find("Render Name = Verdanel PCL6"));
}

// The number is formatted with at least two digits, cut to the given width from the left, and each
// remaining digit becomes its ASCII code in hex. So 2024 at width 2 keeps "20", 7 at width 1 keeps
// the 0 of "07", and 5 at width 4 still gives just "05". Width 5 gives no text.
TEST_F(PjlHeader, AsciiHexDigits) {
  struct Case {
    uint32_t value, width;
    const char *hex;
  } cases[] = {
      {2024, 4, "32303234"}, {3, 2, "3033"}, {14, 2, "3134"}, {0, 2, "3030"},
      {2024, 2, "3230"},     {7, 1, "30"},   {123, 5, ""},    {5, 4, "3035"},
  };
  for (const Case &c : cases) {
    cmnStringA text;
    PjlAppendAsciiHexDigits(c.value, c.width, text);
    EXPECT_STREQ(c.hex, text.c_str()) << c.value << " width " << c.width;
  }
}

TEST_F(PjlHeader, IgnoreDmInfoDropsOnlyThatLine) {
  std::string with = Header();
  // Supply the same GUID again so that JobAcct5 is equal in both headers and the DMINFO line is
  // the sole difference.
  winconfig::SetFixedGuids({GUID{0x01234567, 0x89AB, 0xCDEF,
                                 {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}}});
  state->ignoreDmInfo = 1;
  std::string without = Header();
  // Exactly one such line must exist before it is indexed and cut out below.
  ASSERT_EQ(1u, LinesWith(with, "@PJL DMINFO").size());
  EXPECT_TRUE(LinesWith(without, "@PJL DMINFO").empty());
  std::string line = LinesWith(with, "@PJL DMINFO")[0] + "\n";
  with.erase(with.find(line), line.size());
  EXPECT_EQ(with, without);
}

// The prefix matches HOLD, HOLDKEY and HOLDTYPE alike, so the order of the lines is checked too:
// storage 2 writes the key before the type, storage 4 after it. A PIN without permission for
// custom names still gives HOLD=ON for storage 2, but no key. Encryption with a smart card turns
// the hold off for both, and storage 5 writes nothing.
TEST_F(PjlHeader, HoldLinesByStorage) {
  struct Case {
    uint32_t storage, pin, encrypted, smartCard, namesAllowed;
    std::vector<std::string> lines;
  } cases[] = {
      {0, 0, 0, 0, 0, {"@PJL SET HOLD=OFF"}},
      {1, 0, 0, 0, 0, {"@PJL SET HOLD=PROOF"}},
      {2, 0, 0, 0, 0, {"@PJL SET HOLD=PROOF", "@PJL SET HOLDTYPE=PRIVATE"}},
      {2, 1, 0, 0, 1,
       {"@PJL SET HOLD=ON", "@PJL SET HOLDKEY=\"1234\"", "@PJL SET HOLDTYPE=PRIVATE"}},
      {2, 1, 0, 0, 0, {"@PJL SET HOLD=ON", "@PJL SET HOLDTYPE=PRIVATE"}},
      {2, 0, 1, 1, 0, {"@PJL SET HOLD=OFF", "@PJL SET HOLDTYPE=PRIVATE"}},
      {3, 0, 0, 0, 0, {"@PJL SET HOLD=ON", "@PJL SET HOLDTYPE=PUBLIC"}},
      {4, 0, 0, 0, 0, {"@PJL SET HOLD=STORE"}},
      {4, 0, 1, 1, 0, {"@PJL SET HOLD=OFF"}},
      {4, 0, 1, 0, 0, {"@PJL SET HOLD=STORE", "@PJL SET HOLDTYPE=PRIVATE"}},
      {4, 1, 0, 0, 1,
       {"@PJL SET HOLD=STORE", "@PJL SET HOLDTYPE=PRIVATE", "@PJL SET HOLDKEY=\"1234\""}},
      {5, 1, 1, 1, 1, {}},
  };
  std::wstring pin = L"1234";
  for (const Case &c : cases) {
    state->jobStorage = c.storage;
    state->pinToPrint = c.pin;
    state->encryptedJob = c.encrypted;
    state->smartCard = c.smartCard;
    state->customNamesAllowed = c.namesAllowed;
    // The state takes a writable pointer into the local string, so it is reset right after the
    // header is built.
    state->pin = pin.data();
    std::vector<std::string> hold = LinesWith(Header(), "@PJL SET HOLD");
    state->pin = nullptr;
    EXPECT_EQ(c.lines, hold) << "storage " << c.storage << " pin " << c.pin << " enc "
                             << c.encrypted << " card " << c.smartCard;
  }
}

// The same settings write a HOLDKEY line in the table above. Here the pending bytes already hold
// one from the host, so the writer must leave its own out. The helper cuts the prologue off, so
// the host's line is not counted.
TEST_F(PjlHeader, HoldKeyOfPersonalJobYieldsToTheHost) {
  std::wstring pin = L"9876";
  state->jobStorage = 2;
  state->pinToPrint = 1;
  state->customNamesAllowed = 1;
  state->pin = pin.data();
  std::string h = Header("@PJL SET HOLDKEY=\"1111\"\n");
  state->pin = nullptr;
  EXPECT_TRUE(LinesWith(h, "@PJL SET HOLDKEY").empty());
}

TEST_F(PjlHeader, ColourModeAndPrintQuality) {
  const char *colour[] = {"COMPOSITE", "BLACKONLY", "OFF"};
  const char *planes[] = {"1", "1", "3"};
  // Mode 3 lies past both tables and must drop both lines instead of falling back to a default. Of
  // the valid modes, just the one with grayscale off uses three planes.
  for (uint32_t mode = 0; mode < 4; ++mode) {
    state->colorMode = mode;
    std::string h = Header();
    if (mode < 3) {
      EXPECT_EQ(std::vector<std::string>{std::string("@PJL SET GRAYSCALE=") + colour[mode]},
                LinesWith(h, "@PJL SET GRAYSCALE"));
      EXPECT_EQ(std::vector<std::string>{std::string("@PJL SET PLANESINUSE=") + planes[mode]},
                LinesWith(h, "@PJL SET PLANESINUSE"));
    } else {
      EXPECT_TRUE(LinesWith(h, "@PJL SET GRAYSCALE").empty());
      EXPECT_TRUE(LinesWith(h, "@PJL SET PLANESINUSE").empty());
    }
  }
  // Indexed by the print quality value. A null entry, at 0 and at 8, means that no PRINTQUALITY
  // line is written.
  const char *quality[] = {nullptr, "DRAFT", "NORMAL", "BEST", "MAX",
                           "TESSALINE", "HIGHSPEED", "DEPLETED", nullptr};
  for (uint32_t q = 0; q <= 8; ++q) {
    state->printQuality = q;
    std::vector<std::string> lines = LinesWith(Header(), "@PJL SET PRINTQUALITY");
    if (quality[q] == nullptr)
      EXPECT_TRUE(lines.empty()) << q;
    else
      EXPECT_EQ(std::vector<std::string>{std::string("@PJL SET PRINTQUALITY=") + quality[q]},
                lines);
  }
}

TEST_F(PjlHeader, PerCopyMediaListsStopAtTheCopyCount) {
  FakeSettings settings;
  settings.perCopy = true;
  // The limit of 2 cuts off TRAY3. A list shorter than the count simply ends early: the single
  // media type gives a line for copy 1 and none for copy 2.
  settings.holder.copies = 2;
  settings.holder.sources = L"TRAY1,TRAY2,TRAY3";
  settings.holder.types = L"PLAIN";
  settings.holder.counts = L"1,2";
  state->hostSettings = &settings;
  std::string h = Header();
  state->hostSettings = nullptr;
  // The extra parentheses keep the commas of the braced list from being read as separate macro
  // arguments.
  EXPECT_EQ((std::vector<std::string>{"@PJL SET MEDIASOURCEFORCOPY1=TRAY1",
                                      "@PJL SET MEDIASOURCEFORCOPY2=TRAY2"}),
            LinesWith(h, "@PJL SET MEDIASOURCEFORCOPY"));
  EXPECT_EQ(std::vector<std::string>{"@PJL SET MEDIATYPEFORCOPY1=PLAIN"},
            LinesWith(h, "@PJL SET MEDIATYPEFORCOPY"));
  EXPECT_EQ((std::vector<std::string>{"@PJL SET COPIESFORCOPY1=1", "@PJL SET COPIESFORCOPY2=2"}),
            LinesWith(h, "@PJL SET COPIESFORCOPY"));
  // The settings object is asked in its table order: orientation comes
  // after the per-copy lists, and the holder is asked again for each list.
  EXPECT_EQ((std::vector<std::string>{"percopy", "holder", "holder", "holder", "holder",
                                      "orientation"}),
            settings.calls);
}

// The rows differ in several fields at once, because these lines depend on combinations. Host
// duplex 2 with manual duplex gives the ENHANCEDMANUALDUPLEX and BINDING lines and no
// ENHANCEDORIENTATION, even where the settings ask for it. The fourth row has manual duplex and a
// long edge too, but with host duplex 1 and no settings object just the content orientation
// remains.
TEST_F(PjlHeader, OrientationManualDuplexAndFinishing) {
  FakeSettings settings;
  struct Case {
    bool haveSettings, orientation;
    uint32_t hostDuplex, manualDuplex, longEdge, shortEdge, finishing, landscape;
    std::vector<std::string> lines;
  } cases[] = {
      {true, true, 1, 0, 0, 0, 0, 0, {"@PJL SET ENHANCEDORIENTATION= TRUE"}},
      {true, true, 2, 1, 1, 0, 1, 0,
       {"@PJL SET ENHANCEDMANUALDUPLEX=ON", "@PJL SET BINDING = LONGEDGE"}},
      {true, false, 2, 1, 0, 1, 1, 1,
       {"@PJL SET ENHANCEDMANUALDUPLEX=ON", "@PJL SET BINDING = SHORTEDGE",
        "@PJL SET CONTENTORIENTATION=LANDSCAPE"}},
      {false, false, 1, 1, 1, 0, 1, 0, {"@PJL SET CONTENTORIENTATION=PORTRAIT"}},
      {true, true, 1, 0, 0, 0, 1, 1,
       {"@PJL SET ENHANCEDORIENTATION= TRUE", "@PJL SET CONTENTORIENTATION=LANDSCAPE"}},
  };
  for (const Case &c : cases) {
    settings.orientation = c.orientation;
    state->hostSettings = c.haveSettings ? &settings : nullptr;
    state->hostDuplexSetting = c.hostDuplex;
    state->manualDuplex = c.manualDuplex;
    state->duplexLongEdge = c.longEdge;
    state->duplexShortEdge = c.shortEdge;
    state->finishing = c.finishing;
    state->landscape = c.landscape;
    std::vector<std::string> got;
    // Three substrings pick out all the related lines in one pass, so their order relative to each
    // other is compared as well as their text.
    for (const std::string &line : Lines(Header()))
      if (line.find("ORIENTATION") != std::string::npos || line.find("DUPLEX") != std::string::npos ||
          line.find("BINDING") != std::string::npos)
        got.push_back(line);
    EXPECT_EQ(c.lines, got) << "duplex " << c.hostDuplex << " orientation " << c.orientation;
  }
  state->hostSettings = nullptr;
}

// A custom name is used when it is both wanted and allowed; without permission the job's own name
// is written. In the wanted and allowed case, a matching line from the host suppresses ours. When
// no custom name is wanted, the job's line is written even though the host has sent one.
TEST_F(PjlHeader, CustomNamesAndTheHostsOwnLines) {
  std::wstring user = L"custom-user", job = L"custom-job";
  state->customUserName = user.data();
  state->customJobName = job.data();
  struct Case {
    uint32_t wanted, allowed;
    const char *prologue;
    std::vector<std::string> users, jobs;
  } cases[] = {
      {1, 1, "", {"@PJL SET USERNAME=\"custom-user\""}, {"@PJL SET JOBNAME=\"custom-job\""}},
      {1, 0, "", {"@PJL SET USERNAME=\"alice\""}, {"@PJL SET JOBNAME=\"Report\""}},
      {1, 1, "@PJL SET USERNAME=\"host\"\n@PJL SET JOBNAME=\"host\"\n", {}, {}},
      {0, 1, "@PJL SET USERNAME=\"host\"\n@PJL SET JOBNAME=\"host\"\n",
       {"@PJL SET USERNAME=\"alice\""}, {"@PJL SET JOBNAME=\"Report\""}},
  };
  for (const Case &c : cases) {
    state->customUserNameWanted = c.wanted;
    state->customJobNameWanted = c.wanted;
    state->customNamesAllowed = c.allowed;
    std::string h = Header(c.prologue);
    EXPECT_EQ(c.users, LinesWith(h, "@PJL SET USERNAME")) << c.wanted << c.allowed << c.prologue;
    EXPECT_EQ(c.jobs, LinesWith(h, "@PJL SET JOBNAME")) << c.wanted << c.allowed << c.prologue;
  }
  state->customUserName = nullptr;
  state->customJobName = nullptr;
}

TEST_F(PjlHeader, NoValueBreaksOutOfItsLine) {
  // Tries a closing quote, a line break, a complete PJL command and two control characters, so
  // that each way of leaving the quoted value is covered.
  std::wstring evil = L"x\"\r\n@PJL SET HOLD=OFF\n\x01\x1b";
  std::wstring pin = L"12\"\n@PJL RDYMSG DISPLAY=\"owned\"";
  // The list is split at the comma, so the first entry carries the line break and the extra
  // command as a whole.
  std::wstring media = L"TRAY1\n@PJL SET COPIES=99,TRAY2";
  FakeSettings settings;
  settings.perCopy = true;
  settings.holder.copies = 2;
  settings.holder.sources = media;
  state->hostSettings = &settings;
  state->jobUserName = evil.c_str();
  state->jobDocumentName = evil.c_str();
  state->customJobName = evil.data();
  state->customJobNameWanted = 1;
  state->customNamesAllowed = 1;
  state->votMode = 1;
  state->votAccessCode = evil.data();
  // Storage 4 with a PIN and custom names allowed writes a HOLDKEY line, which brings the hostile
  // PIN into the header.
  state->jobStorage = 4;
  state->pinToPrint = 1;
  state->pin = pin.data();
  wcscpy(state->modelName, evil.c_str());
  std::string h = Header();
  state->hostSettings = nullptr;
  state->customJobName = state->votAccessCode = state->pin = nullptr;

  ASSERT_FALSE(h.empty());
  // Splitting into lines would hide a missing final line feed, so it is checked on its own.
  EXPECT_EQ('\n', h.back());
  for (const std::string &line : Lines(h)) {
    EXPECT_EQ(0u, line.rfind("@PJL", 0)) << line;
    // The loop variable is unsigned so that UTF-8 bytes from 0x80 up do not turn negative and fail
    // the comparison.
    for (unsigned char c : line) EXPECT_GE(c, 0x20) << line;
    // Quoted values open and close on the same line.
    size_t quotes = 0;
    for (char c : line) quotes += c == '"';
    EXPECT_EQ(0u, quotes % 2) << line;
  }
  // Storage 4 writes one HOLD line itself. A second would be the one embedded in the names, and
  // the per-line checks above would not notice it, as it is well formed.
  EXPECT_EQ(1u, LinesWith(h, "@PJL SET HOLD=").size());
  EXPECT_TRUE(LinesWith(h, "@PJL RDYMSG").empty());
  EXPECT_TRUE(LinesWith(h, "@PJL SET COPIES=").empty());
}

TEST_F(PjlHeader, FailedLookupsDropOnlyTheirLines) {
  // Both look-ups fail here. The prefix for OS covers the OS and the OS Version line, while
  // JobAcct2 comes from a different look-up and has to survive.
  winconfig::SetJoinInformation(NERR_InvalidComputer, NetSetupUnknownStatus, L"");
  winconfig::SetOsVersion(0, 0, 0, 0, /*fail=*/true);
  std::string h = Header();
  EXPECT_TRUE(LinesWith(h, "@PJL SET JOBATTR=\"JobAcct3").empty());
  EXPECT_TRUE(LinesWith(h, "@PJL SET JOBATTR=\"OS").empty());
  EXPECT_EQ(1u, LinesWith(h, "@PJL SET JOBATTR=\"JobAcct2").size());

  // For a machine in a workgroup, JobAcct3 holds the computer name in capitals and not the name of
  // the workgroup.
  winconfig::SetJoinInformation(NERR_Success, NetSetupWorkgroupName, L"WORKGROUP");
  h = Header();
  EXPECT_EQ(std::vector<std::string>{"@PJL SET JOBATTR=\"JobAcct3=PRINTHOST\""},
            LinesWith(h, "@PJL SET JOBATTR=\"JobAcct3"));
}

// The look-ups answer as Windows does: a short buffer fails with the size
// needed (terminator included) and the call's own error code; a success
// gives the length without the terminator.
TEST_F(PjlHeader, LookupStandInsKeepWindowsConventions) {
  winconfig::SetComputerName(L"averyveryverylonghost", L"corp.example");
  wchar_t buffer[64];
  // The upper-case name is limited to 15 characters, so the 21-character host name is cut and 16
  // are needed with the terminator. The failed call leaves that 16 in size, which the second call
  // then uses as its capacity.
  DWORD size = 4;
  SetLastError(0);
  EXPECT_FALSE(GetComputerNameW(buffer, &size));
  EXPECT_EQ(static_cast<DWORD>(ERROR_BUFFER_OVERFLOW), GetLastError());
  EXPECT_EQ(16u, size);
  EXPECT_TRUE(GetComputerNameW(buffer, &size));
  EXPECT_EQ(15u, size);
  EXPECT_STREQ(L"AVERYVERYVERYLO", buffer);

  // The full name has 21 + 1 + 12 = 34 characters, and 35 with the terminator. This call reports a
  // short buffer with a different error code from the one above.
  size = 0;
  EXPECT_FALSE(GetComputerNameExW(ComputerNamePhysicalDnsFullyQualified, nullptr, &size));
  EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
  EXPECT_EQ(35u, size);
  EXPECT_TRUE(GetComputerNameExW(ComputerNamePhysicalDnsFullyQualified, buffer, &size));
  EXPECT_EQ(34u, size);
  EXPECT_STREQ(L"averyveryverylonghost.corp.example", buffer);

  OSVERSIONINFOEXW version{};
  // The structure size tells the call which layout it was given, so one byte less than the
  // extended layout has to be refused.
  version.dwOSVersionInfoSize = sizeof version - 1;
  EXPECT_FALSE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&version)));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());

  LPWSTR name = nullptr;
  NETSETUP_JOIN_STATUS status = NetSetupUnknownStatus;
  // The network calls return their error directly and do not report it through GetLastError.
  EXPECT_EQ(static_cast<NET_API_STATUS>(ERROR_INVALID_PARAMETER),
            NetGetJoinInformation(nullptr, nullptr, &status));
  ASSERT_EQ(static_cast<NET_API_STATUS>(NERR_Success),
            NetGetJoinInformation(nullptr, &name, &status));
  EXPECT_EQ(NetSetupDomainName, status);
  EXPECT_STREQ(L"EXAMPLE", name);
  // The name was allocated by the call, and the caller has to release it with this function.
  EXPECT_EQ(static_cast<NET_API_STATUS>(NERR_Success), NetApiBufferFree(name));
}

}  // namespace
