// Job options from the print ticket at job begin: what is copied into the
// state, what an unreadable ticket does (-7, nothing copied, the job still
// runs) and the raster decision by the ticket's document-name patterns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/ticket_options.h"
#include "core_test_host.h"
#include "pal/pal.h"
#include "printticket/rix_hyb_xml_consumer.h"
#include "support/freed_text_scan.h"
#include "support/test_paths.h"
#include "support/utf16_bytes.h"
#include "winapi/utf16.h"
#include "winapi/winconfig.h"

namespace {

using coretest::FakeHost;

std::string ReadFile(const std::string &relative) {
  std::ifstream in(std::string(rixtest::SourceDir()) + "/" + relative, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string W(const wchar_t *text) {
  std::string out;
  if (text != nullptr) winapi::Utf16ToUtf8(text, out);
  return out;
}

const char *const kHead =
    "<psf:PrintTicket xmlns:psf='http://schemas.microsoft.com/windows/2003/08/printing/"
    "printschemaframework' xmlns:psk='http://schemas.microsoft.com/windows/2003/08/printing/"
    "printschemakeywords' xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance' "
    "xmlns:xsd='http://www.w3.org/2001/XMLSchema' "
    "xmlns:qz='http://schemas.verdanel.example/ptpc/2006/1'>";

std::string Ticket(const std::string &body) { return kHead + body + "</psf:PrintTicket>"; }

std::string Feature(const std::string &feature, const std::string &option) {
  return "<psf:Feature name='" + feature + "'><psf:Option name='" + option + "'/></psf:Feature>";
}

std::string Parameter(const std::string &name, const std::string &type, const std::string &text) {
  return "<psf:ParameterInit name='" + name + "'><psf:Value xsi:type='" + type + "'>" + text +
         "</psf:Value></psf:ParameterInit>";
}

std::string Replaced(std::string text, const std::string &from, const std::string &to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A document of one page whose side begin brings the host's prologue: the
// module's PJL job header goes in before its language switch.
void PrintPageOn(const RixApiTable &api, RixState *state) {
  static const char kPrologue[] = "\x1B%-12345X@PJL\r\n@PJL ENTER LANGUAGE=PCLXL\r\nPAGE";
  RixDocInfo doc = {};
  RixSheetInfo sheet = {};
  RixSideInfo side = {}, sideEnd = {};
  EXPECT_EQ(api.RixDocBeginEx(state, &doc), 0);
  EXPECT_EQ(api.RixSheetBeginEx(state, &sheet), 0);
  side.data = reinterpret_cast<const uint8_t *>(kPrologue);
  side.dataSize = sizeof kPrologue - 1;
  side.writePjlHeader = 1;
  EXPECT_EQ(api.RixSideBeginEx(state, &side), 0);
  EXPECT_EQ(api.RixSideEnd(state, &sideEnd), 0);
  EXPECT_EQ(api.RixSheetEndEx(state, &sheet), 0);
  EXPECT_EQ(api.RixDocEndEx(state, &doc), 0);
}

class TicketOptionsTest : public testing::Test {
 protected:
  void SetUp() override {
    coretest::InstallSamplePrinter();
    ASSERT_EQ(host.Init(), 0);
  }
  int32_t Begin(const std::string &ticket, const wchar_t *document = nullptr) {
    if (document != nullptr) {
      WinSpoolJob spooled;
      spooled.jobId = 7;
      spooled.document = document;
      EXPECT_TRUE(WinSpoolAddJob(L"QZ Color Laser", spooled));
    }
    ticket_ = ticket;
    job.jobId = 7;
    job.ticket = reinterpret_cast<const uint8_t *>(ticket_.data());
    job.ticketSize = static_cast<uint32_t>(ticket_.size());
    job.data = reinterpret_cast<const uint8_t *>("JOB");
    job.dataSize = 3;
    return host.api.RixJobBeginEx(host.state, &job);
  }
  int32_t End() {
    job.data = reinterpret_cast<const uint8_t *>("END");
    job.dataSize = 3;
    return host.api.RixJobEnd(host.state, &job);
  }
  void PrintPage(RixState *state) { PrintPageOn(host.api, state); }

  FakeHost host;
  RixJobInfo job = {};
  std::string ticket_;
};

TEST_F(TicketOptionsTest, SampleTicketSetsTheJob) {
  ASSERT_EQ(Begin(ReadFile("samples/ticket.xml")), 0);
  RixState *s = host.state;
  EXPECT_EQ(s->rasterMode, 1u) << "FullRaster";
  EXPECT_EQ(s->colorMode, 2u);
  EXPECT_EQ(s->skipBlankBefore, 0u);
  EXPECT_EQ(s->skipBlankAfter, 1u);
  EXPECT_EQ(s->bandAlignH, 256u);
  EXPECT_EQ(s->bandAlignV, 64u);
  EXPECT_EQ(s->printQuality, 3u);
  EXPECT_EQ(s->duplexLongEdge, 0u);
  EXPECT_EQ(W(s->docNamePatterns), "Microsoft PowerPoint \\- .*;.*\\.pdf");
  EXPECT_EQ(host.Output(), "JOB");
  EXPECT_EQ(End(), 0);
}

TEST_F(TicketOptionsTest, PrivateJobFieldsAreCopied) {
  ASSERT_EQ(Begin(ReadFile("samples/tickets/private-pin.xml")), 0);
  RixState *s = host.state;
  EXPECT_EQ(s->jobStorage, 1u);
  EXPECT_EQ(s->pinToPrint, 1u);
  EXPECT_EQ(s->encryptedJob, 0u);
  EXPECT_EQ(W(s->pin), "4711");
  EXPECT_EQ(s->customUserNameWanted, 1u);
  EXPECT_EQ(s->customJobNameWanted, 1u);
  EXPECT_EQ(W(s->customUserName), "Ada Lovelace");
  EXPECT_EQ(W(s->customJobName), "Quarterly & annual report");
  EXPECT_EQ(W(s->credentialTarget), "PrintPin/Ada");
  EXPECT_EQ(s->votMode, 1u);
  EXPECT_EQ(W(s->votAccessCode), "0042");
  EXPECT_EQ(End(), 0);
}

TEST_F(TicketOptionsTest, DuplexAndFinishing) {
  ASSERT_EQ(Begin(ReadFile("samples/tickets/duplex-finishing.xml")), 0);
  RixState *s = host.state;
  EXPECT_EQ(s->duplexLongEdge, 0u);
  EXPECT_EQ(s->duplexShortEdge, 1u);
  EXPECT_EQ(s->manualDuplex, 1u);
  EXPECT_EQ(s->finishing, 1u);
  EXPECT_EQ(s->saddleStitch, 1u);
  EXPECT_EQ(s->colorMode, 1u);
  EXPECT_EQ(s->ignoreDmInfo, 1u);
  EXPECT_EQ(s->teqOption, 1u);
  EXPECT_EQ(s->tabPrinting, 1u);
  EXPECT_EQ(s->tabValue, 12);
  EXPECT_EQ(End(), 0);
}

TEST_F(TicketOptionsTest, UnreadableTicketGivesMinus7AndTheJobRuns) {
  host.state->colorMode = 2;
  host.state->bandAlignH = 512;
  const std::string bad = Ticket(Feature("psk:PageOutputColor", "psk:Grayscale") + "\n\n<oops");
  EXPECT_EQ(Begin(bad), -7);
  EXPECT_TRUE(host.Logged(1, "RixJobBeginEx", "Unable to parse print ticket data"));
  EXPECT_TRUE(host.Logged(1, "RixJobBeginEx",
                          "Print ticket unreadable; line: 3, kind: Failed to parse element name"));
  EXPECT_EQ(host.state->colorMode, 2u) << "nothing copied";
  EXPECT_EQ(host.state->bandAlignH, 512u);
  EXPECT_EQ(host.Output(), "JOB") << "the job-level bytes still go";
  EXPECT_EQ(End(), 0);
}

TEST_F(TicketOptionsTest, TicketsThatCannotBeReadAtAll) {
  // Malformed XML, an encoding the declaration does not allow, bytes of no
  // encoding, an invalid option value.
  const std::string cases[] = {
      Ticket("<psf:Feature name='qz:JobStorage'></psf:Option></psf:Feature>"),
      "<?xml version='1.0' encoding='windows-1252'?>" + Ticket(""),
      std::string("\0\0\0\0", 4),
      Ticket(Feature("qz:DocumentHybridRaster", "qz:Bogus")),
  };
  for (const std::string &ticket : cases) {
    host.log.clear();
    EXPECT_EQ(Begin(ticket), -7);
    EXPECT_TRUE(host.Logged(1, "RixJobBeginEx", "Unable to parse print ticket data"));
    EXPECT_EQ(End(), 0);
  }
}

TEST_F(TicketOptionsTest, TabValueKeepsTheFirstJobs) {
  auto tab = [](const char *value) {
    return Ticket(std::string("<psf:Feature name='qz:DocumentTabPrinting'><psf:Option "
                              "name='qz:TabOn'><psf:ScoredProperty name='qz:Shift'><psf:Value "
                              "xsi:type='xsd:integer'>") +
                  value + "</psf:Value></psf:ScoredProperty></psf:Option></psf:Feature>");
  };
  ASSERT_EQ(Begin(tab("3")), 0);
  EXPECT_EQ(host.state->tabValue, 3);
  ASSERT_EQ(End(), 0);
  ASSERT_EQ(Begin(tab("5")), 0);
  EXPECT_EQ(host.state->tabValue, 3);
  EXPECT_EQ(host.state->tabPrinting, 1u);
  ASSERT_EQ(End(), 0);
}

TEST_F(TicketOptionsTest, CustomNamesNeedJobStorage) {
  host.state->customUserNameWanted = 0;
  ASSERT_EQ(Begin(Ticket(Feature("qz:JobStorageUserName", "qz:UserNameCustom") +
                         Feature("qz:JobStorageJobName", "qz:JobNameCustom"))),
            0);
  EXPECT_EQ(host.state->customUserNameWanted, 0u);
  EXPECT_EQ(host.state->customJobNameWanted, 0u);
  ASSERT_EQ(End(), 0);
  // The flags are the job's own: with job storage off they stay clear,
  // whatever the state held before the job begin.
  host.state->customUserNameWanted = 1;
  host.state->customJobNameWanted = 1;
  ASSERT_EQ(Begin(Ticket(Feature("qz:JobStorageUserName", "qz:UserNameCustom") +
                         Feature("qz:JobStorageJobName", "qz:JobNameCustom"))),
            0);
  EXPECT_EQ(host.state->customUserNameWanted, 0u);
  EXPECT_EQ(host.state->customJobNameWanted, 0u);
  ASSERT_EQ(End(), 0);
}

// A stored job whose ticket asks for custom names leaves nothing of them to
// the jobs after it: a plain job then gets the header a fresh state gives.
TEST_F(TicketOptionsTest, CustomNamesOfAStoredJobStayWithIt) {
  SYSTEMTIME utc{2024, 3, 2, 5, 13, 7, 9, 0};
  winconfig::SetFixedClock(utc);
  WinSpoolJob spooled;
  spooled.jobId = 7;
  spooled.userName = L"ann";
  spooled.document = L"report.txt";
  ASSERT_TRUE(WinSpoolAddJob(L"QZ Color Laser", spooled));
  job.customNamesAllowed = 1;
  const std::string stored = ReadFile("samples/tickets/private-pin.xml");
  const std::string plain = Ticket(Feature("qz:JobStorage", "qz:JobStorageOff"));
  auto run = [&](RixState *state, const std::string &ticket) {
    const GUID guid{0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
    winconfig::SetFixedGuids({guid});
    host.out.clear();
    ticket_ = ticket;
    job.jobId = 7;
    job.ticket = reinterpret_cast<const uint8_t *>(ticket_.data());
    job.ticketSize = static_cast<uint32_t>(ticket_.size());
    job.data = nullptr;
    job.dataSize = 0;
    EXPECT_EQ(host.api.RixJobBeginEx(state, &job), 0);
    PrintPage(state);
    EXPECT_EQ(host.api.RixJobEnd(state, &job), 0);
    return host.Output();
  };
  const std::string storedHeader = run(host.state, stored);
  EXPECT_NE(storedHeader.find("@PJL SET USERNAME=\"Ada Lovelace\""), std::string::npos) << storedHeader;
  const std::string after = run(host.state, plain);

  char name[] = "QZ Color Laser";
  RixState *fresh = nullptr;
  RixApiTable api = {};
  ASSERT_EQ(RixInitializeEx(name, &host.services, 0x1234, &api, &fresh, 0), 0);
  const std::string first = run(fresh, plain);
  RixDeinitialize(fresh);
  EXPECT_NE(first.find("@PJL SET USERNAME=\"ann\""), std::string::npos) << first;
  EXPECT_NE(first.find("@PJL SET JOBNAME=\"report.txt\""), std::string::npos) << first;
  EXPECT_EQ(after, first);
  winconfig::ClearFixedGuids();
}

struct RasterCase {
  const char *patterns;  // null: the ticket names none (the default list)
  const wchar_t *document;
  uint32_t rasterMode;
};

TEST_F(TicketOptionsTest, AutoModeMatchesDocumentNames) {
  const RasterCase cases[] = {
      {nullptr, L"Microsoft PowerPoint - Deck1", 1},
      {nullptr, L"report.PDF", 1},
      {nullptr, L"report.pdf.txt", 0},
      {";;", L"report.pdf", 0},
      {".*\\.png;Chart .*", L"Chart 7", 1},
  };
  for (const RasterCase &rc : cases) {
    std::string body = Feature("qz:DocumentHybridRaster", "qz:Auto");
    if (rc.patterns != nullptr) {
      body += Parameter("qz:DocumentRasterModeDocNames", "xsd:string", rc.patterns);
    }
    ASSERT_EQ(Begin(Ticket(body), rc.document), 0);
    EXPECT_EQ(host.state->rasterMode, rc.rasterMode)
        << (rc.patterns ? rc.patterns : "default") << " " << W(rc.document);
    ASSERT_EQ(End(), 0);
  }
}

// Broken tickets whose secrets stand next to the fault: the log gives the
// line and the kind of failure, never text of the ticket.
TEST_F(TicketOptionsTest, BrokenTicketsLeaveNoTicketTextInTheLog) {
  const std::string sample = ReadFile("samples/tickets/private-pin.xml");
  struct Case {
    const char *name;
    std::string from, to;
    const char *kind;
  };
  const Case cases[] = {
      {"EntityWithoutSemicolon", ">4711<", ">&amp4711secret<", "Unrecognized entity reference sequence"},
      {"UnknownEntity", ">0042<", ">&s3cr3t;<", "Unrecognized entity reference sequence"},
      {"AttributeValueWithLess", "name=\"qz:JobUserName\"", "name=\"qz:Ada<Lovelace\"",
       "Attribute value cannot contain"},
      {"CloseMismatch", "Ada Lovelace</psf:Value>", "Ada Lovelace</psf:Adalovelace>",
       "Element close does not match element open"},
      {"BadNameStart", "PrintPin/Ada", "<9PrintPin/Ada", "Invalid starting character for XML name"},
  };
  for (const Case &c : cases) {
    std::string ticket = sample;
    const size_t at = ticket.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.name;
    ticket.replace(at, c.from.size(), c.to);
    host.log.clear();
    EXPECT_EQ(Begin(ticket), -7) << c.name;
    bool kindLogged = false;
    for (const std::string &line : host.log) {
      for (const char *secret : {"4711", "s3cr3t", "0042", "Ada", "Lovelace", "PrintPin", "&amp"})
        EXPECT_EQ(line.find(secret), std::string::npos) << c.name << ": " << line;
      kindLogged |= line.find(std::string("Print ticket unreadable; line: ")) != std::string::npos &&
                    line.find(std::string("kind: ") + c.kind) != std::string::npos;
    }
    EXPECT_TRUE(kindLogged) << c.name;
    EXPECT_EQ(End(), -7) << c.name << ": the ticket names a private job, which is withheld";
  }
}

// A ticket that cannot be read leaves the job's privacy unknown: when its
// text names the private job storage, nothing of the job reaches the host
// and the job end fails, with one line that says why; a plain ticket that
// cannot be read goes on as before.
TEST_F(TicketOptionsTest, UnreadablePrivateTicketSendsNothing) {
  const std::string strayEnd = "</psf:Option>";
  const std::string encrypt =
      Ticket(Feature("qz:JobStoragePrivateSecure", "qz:PrivateSecureEncryptJob") + strayEnd);
  const std::string pin =
      Ticket(Parameter("qz:JobStoragePIN", "xsd:string", "P1N-8086") + strayEnd);
  const std::string plain = Ticket(Feature("psk:PageOutputColor", "psk:Grayscale") + strayEnd);
  struct Case {
    const char *name;
    std::string ticket;
    bool withheld;
  };
  const Case cases[] = {
      {"encrypt, UTF-8", encrypt, true}, {"encrypt, UTF-16", rixtest::Utf16Bytes(encrypt), true},
      {"PIN, UTF-8", pin, true},         {"PIN, UTF-16", rixtest::Utf16Bytes(pin), true},
      {"plain, UTF-8", plain, false},    {"plain, UTF-16", rixtest::Utf16Bytes(plain), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    host.out.clear();
    host.log.clear();
    EXPECT_EQ(Begin(c.ticket), -7);
    PrintPage(host.state);
    const int32_t end = End();
    int reasons = 0;
    for (const std::string &line : host.log) {
      EXPECT_EQ(line.find("P1N"), std::string::npos) << line;
      if (line == "1|RixJobBeginEx|The unreadable print ticket asks for a private job: nothing "
                  "of the job is sent")
        ++reasons;
    }
    if (c.withheld) {
      EXPECT_EQ(host.Output(), "");
      EXPECT_EQ(end, -7);
      EXPECT_EQ(reasons, 1);
    } else {
      const std::string out = host.Output();
      EXPECT_EQ(out.substr(0, 3), "JOB");
      EXPECT_NE(out.find("@PJL ENTER LANGUAGE=PCLXL"), std::string::npos);
      EXPECT_EQ(out.substr(out.size() - 3), "END");
      EXPECT_EQ(end, 0);
      EXPECT_EQ(reasons, 0);
    }
  }
}

// A job whose ticket holds a PIN, an access code, custom names and a
// credential target, read, printed (its header carries them) and ended, and
// the state released: no block the module gave back still holds one of
// them, whichever encoding the ticket came in.
TEST_F(TicketOptionsTest, TicketTextLeavesNoCopyInFreedMemory) {
  const std::vector<std::string> texts = {"P1N-8086-31415", "ACC-6502-27182", "Ada-Lovelace-1815",
                                          "Quarterly-Plan-2718", "PrintPin/Ada-1815"};
  std::string sample = ReadFile("samples/tickets/private-pin.xml");
  sample = Replaced(sample, "qz:JobStorageProofAndHold", "qz:JobStoragePersonalJob");
  sample = Replaced(sample, ">4711<", ">" + texts[0] + "<");
  sample = Replaced(sample, ">0042<", ">" + texts[1] + "<");
  sample = Replaced(sample, ">Ada Lovelace<", ">" + texts[2] + "<");
  sample = Replaced(sample, ">Quarterly &amp; annual report<", ">" + texts[3] + "<");
  sample = Replaced(sample, ">PrintPin/Ada<", ">" + texts[4] + "<");
  const std::string utf16 = rixtest::Utf16Bytes(Replaced(sample, "encoding=\"UTF-8\"", "encoding=\"UTF-16\""));
  for (const std::string &ticket : {sample, utf16}) {
    coretest::InstallSamplePrinter();
    FakeHost local;
    ASSERT_EQ(local.Init(), 0);
    RixJobInfo record = {};
    record.jobId = 7;
    record.ticket = reinterpret_cast<const uint8_t *>(ticket.data());
    record.ticketSize = static_cast<uint32_t>(ticket.size());
    record.customNamesAllowed = 1;
    rixtest::FreedTextScan scan(texts);
    ASSERT_EQ(local.api.RixJobBeginEx(local.state, &record), 0);
    PrintPageOn(local.api, local.state);
    EXPECT_EQ(local.api.RixJobEnd(local.state, &record), 0);
    RixDeinitialize(local.state);
    local.state = nullptr;
    scan.Stop();
    scan.ExpectNoneFound();
    const std::string out = local.Output();
    EXPECT_NE(out.find("@PJL SET HOLDKEY=\"" + texts[0] + "\""), std::string::npos) << out;
    EXPECT_NE(out.find("JobAcct17=" + texts[1]), std::string::npos) << out;
  }
}

TEST_F(TicketOptionsTest, NullStripSkippingValues) {
  const char *options[] = {"qz:SkipNone", "qz:SkipBeforeContent", "qz:SkipAfterContent",
                           "qz:SkipBeforeAndAfterContent"};
  for (uint32_t i = 0; i < 4; ++i) {
    ASSERT_EQ(Begin(Ticket(Feature("qz:DocumentNullStripSkipping", options[i]))), 0);
    EXPECT_EQ(host.state->skipBlankBefore, (i & 1) != 0 ? 1u : 0u) << options[i];
    EXPECT_EQ(host.state->skipBlankAfter, (i & 2) != 0 ? 1u : 0u) << options[i];
    ASSERT_EQ(End(), 0);
  }
}

void WINAPI SilentLog(int32_t, const char *, const char *, va_list) {}

// Every allocation of a ticket's parse failing in turn: each ends with 0 or
// -7, never with an escaped exception, a crash or a leak (the sanitizer
// build checks the last two).
TEST(TicketOptionsMemory, EachAllocationFailureEndsCleanly) {
  const std::string ticket = ReadFile("samples/tickets/private-pin.xml");
  RixJobInfo job = {};
  job.ticket = reinterpret_cast<const uint8_t *>(ticket.data());
  job.ticketSize = static_cast<uint32_t>(ticket.size());
  RixHostLogFn saved = gRixHostServices.log;
  gRixHostServices.log = &SilentLog;
  uint32_t failures = 0;
  for (uint32_t n = 0; n < 100000; ++n) {
    auto *state = new RixState();
    PalSetAllocFailAt(PalGetAllocCount() + n);
    int32_t r = RixReadPrintTicket(state, &job);
    PalSetAllocFailAt(0);
    ASSERT_TRUE(r == 0 || r == -7) << n;
    bool complete = r == 0 && state->pin != nullptr && state->customUserName != nullptr &&
                    state->customJobName != nullptr && state->credentialTarget != nullptr &&
                    state->votAccessCode != nullptr && state->docNamePatterns != nullptr;
    if (r != 0) ++failures;
    for (wchar_t *f : {state->pin, state->customUserName, state->customJobName,
                       state->credentialTarget, state->votAccessCode, state->docNamePatterns}) {
      PalFree(f);
    }
    delete state;
    if (complete && n > 0) {
      // Past the last allocation of the parse: nothing failed any more.
      EXPECT_GT(failures, 10u);
      break;
    }
  }
  gRixHostServices.log = saved;
}

TEST_F(TicketOptionsTest, DirectCallWithoutTicketDoesNothing) {
  RixJobInfo none = {};
  host.state->colorMode = 1;
  EXPECT_EQ(RixReadPrintTicket(host.state, &none), 0);
  EXPECT_EQ(host.state->colorMode, 1u);
  RixHybXmlConsumer defaults;
  RixCopyTicketOptions(host.state, defaults);
  EXPECT_EQ(host.state->rasterRequest, 1u);
}

}  // namespace
