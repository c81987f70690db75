// The connector launcher: a small script planted as the connector records
// the argument vector it receives; names with blanks, quotes and
// backslashes arrive whole; a device without a container id gives
// "unknown"; the ticket path with blanks stays one argument; nothing starts
// without a working token, and the thread never stays impersonating; the
// ticket file holds no secret.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/connector.h"
#include "core/job_end_seams.h"
#include "core/rix_state.h"
#include "core_test_host.h"
#include "pal/pal.h"
#include "support/freed_text_scan.h"
#include "support/planted_program.h"
#include "support/utf16_bytes.h"
#include "winapi/utf16.h"
#include "winapi/winapi.h"
#include "winapi/winconfig.h"

namespace {

const wchar_t kDriverKey[] =
    L"SYSTEM\\CurrentControlSet\\Control\\Print\\Environments\\Windows NT x86\\Drivers\\Version-3\\"
    L"Rix Driver";
const wchar_t kProgram[] = L"C:\\Driver Store\\x86\\3\\KavelConnector.exe";

const char kTicket[] =
    "<?xml version=\"1.0\"?>\n"
    "<psf:PrintTicket xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "
    "xmlns:qz=\"urn:rix\" xmlns:psk=\"psk\">\n"
    " <psf:ParameterInit name=\"qz:JobStoragePIN\"><psf:Value xsi:type=\"xsd:string\">4711</psf:Value></psf:ParameterInit>\n"
    " <psf:ParameterInit name='qz:DocumentVOTUserAccessCode'><psf:Value xsi:type=\"xsd:string\"><![CDATA[9876]]></psf:Value></psf:ParameterInit>\n"
    " <psf:ParameterInit name=\"psk:JobPasscodeString\"><psf:Value xsi:type=\"xsd:string\">5555</psf:Value></psf:ParameterInit>\n"
    " <psf:ParameterInit name=\"qz:JobPrintJobName\"><psf:Value xsi:type=\"xsd:string\">Quarterly 1234</psf:Value></psf:ParameterInit>\n"
    "</psf:PrintTicket>\n";

std::string Utf8(const std::wstring &w) {
  std::string s;
  winapi::Utf16ToUtf8(w, s);
  return s;
}

std::string ReadFile(const std::string &host) {
  std::ifstream f(host, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void SetMultiString(const wchar_t *key, const wchar_t *name, const std::vector<std::wstring> &names) {
  std::wstring data;
  for (const auto &n : names) data += n + L'\0';
  data += L'\0';
  ASSERT_EQ(winconfig::RegistrySetValue(HKEY_LOCAL_MACHINE, key, name, REG_MULTI_SZ, data.data(),
                                        DWORD(data.size() * sizeof(wchar_t))),
            ERROR_SUCCESS);
}

class Connector : public ::testing::Test {
 protected:
  void SetUp() override {
    winconfig::RegistryClear();
    winconfig::ClearProcessLaunches();
    SetMultiString(kDriverKey, L"Dependent Files", {L"rix.gpd", L"KavelConnector.exe", L"rix.ini"});
    winconfig::RegistrySetString(HKEY_LOCAL_MACHINE, kDriverKey, L"DriverVersion", L"5.1.0.7");
    SetPrinter(L"Office Printer", true);
    argvFile_ = rixtest::PlantArgvRecorder(kProgram);
    ASSERT_FALSE(argvFile_.empty());

    state_ = std::make_unique<RixState>();
    job_.JobId = 42;
    job_.pDriverName = driverName_;
    driver_.cVersion = 3;
    driver_.pDataFile = dataFile_;
    state_->jobInfo = &job_;
    state_->driverInfo = &driver_;
    std::strcpy(ticket_, kTicket);
    state_->ticketCopy = ticket_;
    state_->printerName = printerNameUtf8_;
    SetModel(L"Rix Pro 400");
  }
  void TearDown() override {
    state_->jobInfo = nullptr;
    state_->driverInfo = nullptr;
    state_->ticketCopy = nullptr;
    state_->printerName = nullptr;
    for (HANDLE t : tokens_) CloseHandle(t);
    winconfig::RevertAllImpersonation();
    winconfig::ClearProcessLaunches();
    winconfig::RegistryClear();
  }

  // The job's printer, with or without a device container id.
  void SetPrinter(const std::wstring &name, bool container) {
    printerName_ = name;
    job_.pPrinterName = printerName_.data();
    std::string utf8 = Utf8(name);
    std::strncpy(printerNameUtf8_, utf8.c_str(), sizeof(printerNameUtf8_) - 1);
    const std::wstring pnp = L"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\" + name + L"\\PnPData";
    winconfig::RegistrySetString(HKEY_LOCAL_MACHINE, pnp.c_str(), L"DeviceInstanceId",
                                 L"USBPRINT\\RIX\\7&1");
    if (container)
      winconfig::RegistrySetString(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Enum\\USBPRINT\\RIX\\7&1",
                                   L"ContainerID", L"{1234-ABCD}");
    else
      winconfig::RegistryDeleteTree(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Enum\\USBPRINT\\RIX\\7&1");
  }
  void SetModel(const std::wstring &model) {
    std::wcsncpy(state_->modelName, model.c_str(), RIX_MODEL_NAME_CHARS - 1);
  }
  HANDLE Token(const wchar_t *user) {
    HANDLE t = winconfig::MakeUserToken(user);
    tokens_.push_back(t);
    return t;
  }
  // Runs the launch and returns what the planted connector received
  // (without its program name), after it ended.
  std::vector<std::string> LaunchAndRecord() {
    EXPECT_EQ(ConnectorLaunch(state_.get()), 1);
    auto launches = winconfig::ProcessLaunches();
    if (launches.size() != 1 || !launches[0].started) {
      ADD_FAILURE() << "the connector did not start";
      return {};
    }
    EXPECT_EQ(winconfig::WaitProcessLaunch(0, 20000), 0);
    return rixtest::ReadRecordedStrings(argvFile_);
  }

  std::unique_ptr<RixState> state_;
  JOB_INFO_2W job_{};
  DRIVER_INFO_5W driver_{};
  wchar_t driverName_[16] = L"Rix Driver";
  wchar_t dataFile_[64] = L"C:\\Driver Store\\x86\\3\\rix.gpd";
  std::wstring printerName_;
  char printerNameUtf8_[256] = {};
  char ticket_[sizeof(kTicket)] = {};
  std::string argvFile_;
  std::vector<HANDLE> tokens_;
};

TEST_F(Connector, TheConnectorReceivesEveryPartWhole) {
  struct Row {
    const wchar_t *user, *model, *printer;
    bool container;
  };
  const Row rows[] = {
      {L"alice", L"Rix Pro 400", L"Office Printer", true},
      // Quotes, a backslash before a quote, a trailing backslash, and text
      // that looks like further options.
      {L"Mary Ann", L"Rix \"Pro\" 400", L"West \\\"Wing\\\" 2\\", false},
      {L"bob", L"A\" -jobId \"1", L"x -contId y", true},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(Utf8(r.model));
    winconfig::ClearProcessLaunches();
    SetPrinter(r.printer, r.container);
    SetModel(r.model);
    state_->jobUserToken = Token(r.user);
    std::vector<std::string> got = LaunchAndRecord();
    ASSERT_EQ(got.size(), 14u);
    const std::string ticketPath = got[3];
    const std::string folder = "C:\\Users\\" + Utf8(r.user) + "\\AppData\\Local\\Temp\\SPT";
    EXPECT_EQ(ticketPath.rfind(folder, 0), 0u) << ticketPath;
    EXPECT_EQ(got, (std::vector<std::string>{"-ifver", "1.0", "-print", ticketPath, "-mname",
                                             Utf8(r.model), "-pfname", Utf8(r.printer), "-drvver",
                                             "5.1.0.7", "-contId",
                                             r.container ? "{1234-ABCD}" : "unknown", "-jobId", "42"}));
    auto launch = winconfig::ProcessLaunches().at(0);
    EXPECT_EQ(launch.applicationName, kProgram);  // the full path, not a search
    EXPECT_EQ(launch.argv.at(0), kProgram);
    EXPECT_EQ(launch.user, r.user);
    EXPECT_EQ(launch.creationFlags, CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | NORMAL_PRIORITY_CLASS);
    EXPECT_EQ(launch.desktop, L"default");
    EXPECT_EQ(launch.showWindow, SW_SHOWMINNOACTIVE);
    EXPECT_TRUE(launch.environmentGiven);
    EXPECT_NE(std::find(launch.environment.begin(), launch.environment.end(),
                        L"USERNAME=" + std::wstring(r.user)),
              launch.environment.end());
    if (!r.container) {
      EXPECT_NE(launch.commandLine.find(L" -contId \"unknown\" -jobId 42"), std::wstring::npos)
          << Utf8(launch.commandLine);
    }
    // The launch leaves the thread as it found it.
    EXPECT_EQ(winapi::CurrentUserName(), winapi::ProcessUserName());
  }
}

TEST_F(Connector, TheTicketFileHoldsNoSecret) {
  state_->jobUserToken = Token(L"alice");
  std::vector<std::string> got = LaunchAndRecord();
  ASSERT_EQ(got.size(), 14u);
  const std::string text = ReadFile(winconfig::HostPath(got[3].c_str()));
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find("4711"), std::string::npos);
  EXPECT_EQ(text.find("9876"), std::string::npos);
  EXPECT_EQ(text.find("5555"), std::string::npos);
  EXPECT_EQ(text, ConnectorTicketWithoutSecrets(kTicket));
  EXPECT_NE(text.find("<psf:ParameterInit name=\"qz:JobStoragePIN\"><psf:Value xsi:type=\"xsd:string\"></psf:Value></psf:ParameterInit>"),
            std::string::npos);
  EXPECT_NE(text.find("Quarterly 1234"), std::string::npos);  // other values stay
  // The job's own copy is not changed.
  EXPECT_STREQ(state_->ticketCopy, kTicket);
}

TEST_F(Connector, NothingStartsWithoutAWorkingToken) {
  const std::string temp = winconfig::HostPath(L"C:\\Users");
  struct Row {
    const char *why;
    std::function<HANDLE()> token;
  };
  HANDLE closed = winconfig::MakeUserToken(L"carol");
  CloseHandle(closed);
  const Row rows[] = {
      {"no token", [] { return HANDLE(nullptr); }},
      {"a closed token", [&] { return closed; }},
      // The environment block cannot be made for a user whose name is no
      // folder name: the thread was impersonating and must revert.
      {"no environment", [&] { return Token(L"../x"); }},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    winconfig::ClearProcessLaunches();
    state_->jobUserToken = r.token();
    EXPECT_EQ(ConnectorLaunch(state_.get()), 0);
    EXPECT_TRUE(winconfig::ProcessLaunches().empty());
    EXPECT_EQ(winapi::CurrentUserName(), winapi::ProcessUserName());
  }
  EXPECT_TRUE(rixtest::ReadRecordedStrings(argvFile_).empty());
}

// Memory that runs out anywhere in the launch ends it quietly: the thread is
// left as it was (here impersonating the host's own user), and no token,
// environment block or record stays behind (the sanitizer build's leak
// check sees the memory).
TEST_F(Connector, EveryAllocationFailingInTurnLeavesTheThreadAsItWas) {
  ASSERT_TRUE(ImpersonateLoggedOnUser(Token(L"spooler")));
  state_->jobUserToken = Token(L"alice");
  const size_t handles = winapi::HandleCount();
  for (uint32_t k = 0;; ++k) {
    SCOPED_TRACE(k);
    winconfig::ClearProcessLaunches();
    bool threw = false;
    int32_t started = 0;
    const uint32_t failAt = PalGetAllocCount() + k;
    PalSetAllocFailAt(failAt);
    try {
      started = ConnectorLaunch(state_.get());
    } catch (...) {
      threw = true;
    }
    PalSetAllocFailAt(0);
    const bool failed = PalGetAllocCount() > failAt;
    EXPECT_FALSE(threw);
    EXPECT_EQ(winapi::CurrentUserName(), L"spooler");
    EXPECT_EQ(winapi::HandleCount(), handles);
    if (started) {
      EXPECT_EQ(winconfig::WaitProcessLaunch(0, 20000), 0);
    }
    if (!failed) {
      EXPECT_EQ(started, 1);  // every allocation had its turn
      break;
    }
    ASSERT_LT(k, 100000u);
  }
  RevertToSelf();
}

TEST_F(Connector, TheProgramIsTheEntryNamedAfterIt) {
  rixtest::PlantArgvRecorder(L"C:\\Driver Store\\x86\\3\\x64\\KavelConnector.exe");
  struct Row {
    std::vector<std::wstring> files;
    const wchar_t *want;  // the program path, or null
  };
  const Row rows[] = {
      {{L"rix.gpd", L"KavelConnector.exe", L"rix.ini"}, kProgram},
      {{L"rix.gpd", L"x64\\KavelConnector.exe"}, L"C:\\Driver Store\\x86\\3\\x64\\KavelConnector.exe"},
      {{L"x64/KavelConnector.exe"}, L"C:\\Driver Store\\x86\\3\\x64/KavelConnector.exe"},
      {{L"rix.gpd", L"kavelconnector.EXE"}, L"C:\\Driver Store\\x86\\3\\kavelconnector.EXE"},
      {{L"X64\\KAVELCONNECTOR.exe"}, L"C:\\Driver Store\\x86\\3\\X64\\KAVELCONNECTOR.exe"},
      // Files beside it come first: the program is the one named after it.
      {{L"KavelConnector.exe.config", L"x64\\KavelConnector.exe.manifest", L"x64\\KavelConnector.exe"},
       L"C:\\Driver Store\\x86\\3\\x64\\KavelConnector.exe"},
      // Names that only contain it.
      {{L"OldKavelConnector.exe", L"KavelConnector.exe.bak", L"KavelConnector.exe\\x"}, nullptr},
      {{L"x64\\KavelConnector.exe.config"}, nullptr},
      // Out of the driver's folder.
      {{L"..\\..\\KavelConnector.exe"}, nullptr},
      {{L"x64\\..\\KavelConnector.exe"}, nullptr},
      // Named after it, but not there.
      {{L"arm64\\KavelConnector.exe"}, nullptr},
      {{}, nullptr},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.files.empty() ? std::string("none") : Utf8(r.files.back()));
    SetMultiString(kDriverKey, L"Dependent Files", r.files);
    ConnectorLaunchRecord record{};
    EXPECT_EQ(ConnectorFindExe(state_.get(), &record), r.want ? 1 : 0);
    if (r.want) {
      EXPECT_EQ(record.programPath, r.want);
    }
  }
  // A version-4 driver: the data file's folder less its last three
  // characters, then the name.
  const wchar_t *key4 =
      L"SYSTEM\\CurrentControlSet\\Control\\Print\\Environments\\Windows NT x86\\Drivers\\Version-4\\Rix Driver";
  SetMultiString(key4, L"Dependent Files", {L"KavelConnector.exe"});
  rixtest::PlantArgvRecorder(L"C:\\Drv4\\x86\\KavelConnector.exe");
  wchar_t dataFile4[] = L"C:\\Drv4\\x86\\abc\\rix.gpd";
  driver_.cVersion = 4;
  driver_.pDataFile = dataFile4;
  ConnectorLaunchRecord record{};
  EXPECT_EQ(ConnectorFindExe(state_.get(), &record), 1);
  EXPECT_EQ(record.programPath, L"C:\\Drv4\\x86\\KavelConnector.exe");
  driver_.cVersion = 5;
  EXPECT_EQ(ConnectorFindExe(state_.get(), &record), 0);
}

TEST_F(Connector, ClientSideRenderingPrinterName) {
  std::strcpy(printerNameUtf8_, "CSR|server1{AB-12}");
  winconfig::RegistrySetString(
      HKEY_LOCAL_MACHINE,
      L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Print\\Providers\\Client Side Rendering Print "
      L"Provider\\Servers\\server1\\Printers\\{AB-12}\\DsSpooler",
      L"printerName", L"Remote Printer");
  ConnectorLaunchRecord record{};
  EXPECT_EQ(ConnectorPrepare(state_.get(), &record), 1);
  EXPECT_STREQ(record.printerName, L"Remote Printer");
  EXPECT_STREQ(record.driverVersion, L"5.1.0.7");
  EXPECT_STREQ(record.containerId, L"{1234-ABCD}");
  DeleteFileW(record.ticketFileName);
  // Without the rendering key the name is empty and preparing fails.
  std::strcpy(printerNameUtf8_, "CSR|server2{CD-34}");
  ConnectorLaunchRecord other{};
  EXPECT_EQ(ConnectorPrepare(state_.get(), &other), 0);
  DeleteFileW(other.ticketFileName);
}

// Through the job calls: the ticket's big-data option, the spooler's driver
// information and the host's user token bring the connector up at job end,
// and only then.
class ConnectorJob : public ::testing::Test {
 protected:
  void SetUp() override {
    coretest::InstallSamplePrinter();
    winconfig::ClearProcessLaunches();
    const wchar_t *driverKey =
        L"SYSTEM\\CurrentControlSet\\Control\\Print\\Environments\\Windows NT x86\\Drivers\\Version-3\\"
        L"QZ Color Laser PCL6";
    winconfig::RegistrySetString(HKEY_LOCAL_MACHINE, driverKey, L"Data File",
                                 L"C:\\Drivers\\x86\\3\\qz.gpd");
    winconfig::RegistrySetString(HKEY_LOCAL_MACHINE, driverKey, L"DriverVersion", L"2.0.0.1");
    SetMultiString(driverKey, L"Dependent Files", {L"qz.gpd", L"KavelConnector.exe"});
    argvFile_ = rixtest::PlantArgvRecorder(L"C:\\Drivers\\x86\\3\\KavelConnector.exe");
    WinSpoolJob spooled;
    spooled.jobId = 31;
    spooled.document = L"report";
    ASSERT_TRUE(WinSpoolAddJob(L"QZ Color Laser", spooled));
    token_ = winconfig::MakeUserToken(L"dana");
    ASSERT_EQ(host.Init(), 0);
  }
  void TearDown() override {
    CloseHandle(token_);
    winconfig::ClearProcessLaunches();
  }
  // The ticket's text, declared as UTF-8 or UTF-16.
  // The secret parameter's start tag as a ticket most often writes it.
  static constexpr const char *kPinTag = "<psf:ParameterInit name=\"qz:JobStoragePIN\">";
  static std::string TicketText(const char *storage, bool utf16, const char *secretTag = kPinTag) {
    return std::string(
                  "<?xml version=\"1.0\" encoding=\"") + (utf16 ? "UTF-16" : "UTF-8") + "\"?>"
                  "<psf:PrintTicket xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/"
                  "printschemaframework\" xmlns:qz=\"http://schemas.verdanel.example/ptpc/2006/1\" "
                  "xmlns:m=\"http://schemas.verdanel.example/ptpc/2006/1\" "
                  "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                  "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" version=\"1\">"
                  "<psf:Feature name=\"qz:DocumentEnableBigDataCollection\">"
                  "<psf:Option name=\"qz:BigDataCollectionOn\"/></psf:Feature>"
                  "<psf:Feature name=\"qz:JobStorage\"><psf:Option name=\"qz:" +
              storage + "\"/></psf:Feature>" + secretTag +
              "<psf:Value xsi:type=\"xsd:string\">4711</psf:Value></psf:ParameterInit></psf:PrintTicket>";
  }
  int32_t BeginJob(const char *storage, bool utf16 = false, bool bom = true,
                   const char *secretTag = kPinTag) {
    const std::string text = TicketText(storage, utf16, secretTag);
    ticket_ = utf16 ? rixtest::Utf16Bytes(text, bom) : text;
    job.jobId = 31;
    job.ticket = reinterpret_cast<const uint8_t *>(ticket_.data());
    job.ticketSize = static_cast<uint32_t>(ticket_.size());
    job.userToken = token_;
    return host.api.RixJobBeginEx(host.state, &job);
  }
  int32_t RunJob(const char *storage, bool utf16 = false, bool bom = true) {
    int32_t rc = BeginJob(storage, utf16, bom);
    if (rc != 0) return rc;
    return host.api.RixJobEnd(host.state, &job);
  }
  coretest::FakeHost host;
  RixJobInfo job = {};
  std::string ticket_, argvFile_;
  HANDLE token_ = nullptr;
};

TEST_F(ConnectorJob, JobEndStartsTheConnectorWithTheTicketCopy) {
  ASSERT_EQ(RunJob("JobStorageOff"), 0);
  auto launches = winconfig::ProcessLaunches();
  ASSERT_EQ(launches.size(), 1u);
  ASSERT_EQ(winconfig::WaitProcessLaunch(0, 20000), 0);
  std::vector<std::string> got = rixtest::ReadRecordedStrings(argvFile_);
  ASSERT_EQ(got.size(), 14u);
  EXPECT_EQ(got[7], "QZ Color Laser");
  EXPECT_EQ(got[9], "2.0.0.1");
  EXPECT_EQ(got[11], "unknown");
  EXPECT_EQ(got[13], "31");
  EXPECT_EQ(launches[0].user, L"dana");
  const std::string copy = ReadFile(winconfig::HostPath(got[3].c_str()));
  EXPECT_NE(copy.find("BigDataCollectionOn"), std::string::npos);
  EXPECT_EQ(copy.find("4711"), std::string::npos);
}

TEST_F(ConnectorJob, AUtf16TicketReachesTheConnectorWhole) {
  // The copy keeps every unit of the ticket, in UTF-16, with the secret
  // blanked in the same encoding.
  const std::string blanked = ConnectorTicketWithoutSecrets(TicketText("JobStorageOff", true).c_str());
  EXPECT_EQ(blanked.find("4711"), std::string::npos);
  EXPECT_NE(blanked.find("BigDataCollectionOn"), std::string::npos);
  for (bool bom : {true, false}) {
    SCOPED_TRACE(bom ? "with a byte-order mark" : "without one");
    winconfig::ClearProcessLaunches();
    ASSERT_EQ(RunJob("JobStorageOff", true, bom), 0);
    ASSERT_EQ(winconfig::ProcessLaunches().size(), 1u);
    ASSERT_EQ(winconfig::WaitProcessLaunch(0, 20000), 0);
    std::vector<std::string> got = rixtest::ReadRecordedStrings(argvFile_);
    ASSERT_EQ(got.size(), 14u);
    EXPECT_EQ(ReadFile(winconfig::HostPath(got[3].c_str())), rixtest::Utf16Bytes(blanked, bom));
  }
}

// The ticket reader expands references in a parameter's name, takes any
// prefix bound to the maker's namespace and has white space of its own:
// whatever it reads as the PIN or the access code stays out of the
// connector's copy, in either encoding, and nothing else of the ticket is
// lost.
TEST_F(ConnectorJob, EverySecretTheReaderReadsStaysOutOfTheCopy) {
  struct Row {
    const char *tag;
    bool accessCode;
  };
  const Row rows[] = {
      {"<psf:ParameterInit name=\"qz:JobStorage&#80;IN\">", false},
      {"<psf:ParameterInit name='qz:DocumentVOTUserAccess&#67;ode'>", true},
      {"<psf:ParameterInit name=\"m:JobStoragePI&#x4E;\">", false},
      {"<psf:ParameterInit name=\"m&#x3a;DocumentVOTUserAccessCode\">", true},
      {"<psf:ParameterInit\u2028name=\"qz:JobStoragePIN\">", false},
      {"<psf:ParameterInit\u0085name=\"m:JobStoragePIN\">", false},
  };
  for (const Row &r : rows) {
    for (bool utf16 : {false, true}) {
      SCOPED_TRACE(std::string(r.tag) + (utf16 ? " in UTF-16" : " in UTF-8"));
      winconfig::ClearProcessLaunches();
      ASSERT_EQ(BeginJob("JobStorageOff", utf16, true, r.tag), 0);
      // The reader did take the value as the secret.
      const wchar_t *secret = r.accessCode ? host.state->votAccessCode : host.state->pin;
      ASSERT_NE(secret, nullptr);
      EXPECT_STREQ(secret, L"4711");
      {
        // Nor does the filter leave the secret behind in what it frees.
        const std::vector<std::string> secrets = {"4711"};
        rixtest::FreedTextScan scan(secrets);
        ASSERT_EQ(host.api.RixJobEnd(host.state, &job), 0);
        scan.Stop();
        scan.ExpectNoneFound();
      }
      ASSERT_EQ(winconfig::ProcessLaunches().size(), 1u);
      ASSERT_EQ(winconfig::WaitProcessLaunch(0, 20000), 0);
      std::vector<std::string> got = rixtest::ReadRecordedStrings(argvFile_);
      ASSERT_EQ(got.size(), 14u);
      std::string want = TicketText("JobStorageOff", utf16, r.tag);
      want.erase(want.find("4711"), 4);
      EXPECT_EQ(ReadFile(winconfig::HostPath(got[3].c_str())), utf16 ? rixtest::Utf16Bytes(want) : want);
    }
  }
}

// The connector is left to the system: one that never ends keeps no thread
// of the host's process busy and is no child of it, not even a zombie.
TEST_F(ConnectorJob, AConnectorThatNeverEndsLeavesNoThreadAndNoChild) {
  const std::string pidFile = rixtest::PlantHangingProgram(L"C:\\Drivers\\x86\\3\\KavelConnector.exe");
  ASSERT_FALSE(pidFile.empty());
  const size_t threads = rixtest::ThreadCount();
  ASSERT_EQ(RunJob("JobStorageOff"), 0);
  ASSERT_EQ(winconfig::ProcessLaunches().size(), 1u);
  ASSERT_TRUE(winconfig::ProcessLaunches()[0].started);
  const pid_t connector = rixtest::PlantedProgramPid(pidFile);
  ASSERT_GT(connector, 0);
  EXPECT_EQ(kill(connector, 0), 0);  // still running
  EXPECT_EQ(rixtest::ThreadCount(), threads);
  EXPECT_FALSE(rixtest::HasChildProcess());
  kill(connector, SIGKILL);
}

TEST_F(ConnectorJob, StoredJobsStartNothing) {
  ASSERT_EQ(RunJob("JobStorageStoreJob"), 0);
  EXPECT_TRUE(winconfig::ProcessLaunches().empty());
}

TEST(ConnectorCommandLine, QuotedArgumentsSplitBackWhole) {
  ConnectorLaunchRecord r{};
  r.programPath = L"C:\\Program Files\\Rix\\KavelConnector.exe";
  r.jobId = 7;
  const wchar_t *values[] = {L"plain", L"with blank", L"q\"uote", L"trail\\", L"\\\\server\\share\\",
                             L"a\\\"b", L"\"", L""};
  for (const wchar_t *v : values) {
    wcscpy(r.ticketFileName, L"C:\\Users\\A B\\AppData\\Local\\Temp\\SPT1.TMP");
    wcscpy(r.modelName, v);
    wcscpy(r.printerName, v[0] ? v : L"p");
    wcscpy(r.driverVersion, L"1.0");
    wcscpy(r.containerId, L"unknown");
    wchar_t line[RIX_CONNECTOR_COMMAND_LINE_CHARS];
    ConnectorBuildCommandLine(line, &r);
    auto args = winapi::SplitCommandLine(line);
    ASSERT_EQ(args.size(), 15u) << Utf8(line);
    EXPECT_EQ(args[0], r.programPath);
    EXPECT_EQ(args[4], r.ticketFileName);
    EXPECT_EQ(args[6], v);
    EXPECT_EQ(args[8], r.printerName);
    EXPECT_EQ(args[12], L"unknown");
    EXPECT_EQ(args[14], L"7");
  }
  // Too long for 1,024 characters, a quote in the program path, a missing
  // part: the command line stays empty.
  wchar_t line[RIX_CONNECTOR_COMMAND_LINE_CHARS];
  std::wstring quotes(RIX_CONNECTOR_FIELD_CHARS - 1, L'"');
  wcscpy(r.modelName, quotes.c_str());  // each is escaped: two characters
  wcscpy(r.printerName, quotes.c_str());
  ConnectorBuildCommandLine(line, &r);
  EXPECT_EQ(line[0], L'\0');
  wcscpy(r.modelName, L"m");
  r.programPath = L"C:\\a\"b.exe";
  ConnectorBuildCommandLine(line, &r);
  EXPECT_EQ(line[0], L'\0');
  r.programPath = L"C:\\a.exe";
  r.jobId = 0;
  ConnectorBuildCommandLine(line, &r);
  EXPECT_EQ(line[0], L'\0');
}

TEST(ConnectorTicket, SecretValuesAreBlanked) {
  struct Row {
    const char *in, *out;
  };
  const Row rows[] = {
      {"<a><P:ParameterInit name=\"x:JobStoragePIN\"><P:Value>12</P:Value></P:ParameterInit></a>",
       "<a><P:ParameterInit name=\"x:JobStoragePIN\"><P:Value></P:Value></P:ParameterInit></a>"},
      {"<ParameterInit name = 'jobpasscodestring' ><Value>  7 &amp; 8 </Value></ParameterInit>",
       "<ParameterInit name = 'jobpasscodestring' ><Value></Value></ParameterInit>"},
      {"<p:ParameterInit name=\"q:DocumentVOTUserAccessCode\"><p:Value><![CDATA[99]]></p:Value>"
       "</p:ParameterInit><p:ParameterInit name=\"q:Other\"><p:Value>keep</p:Value></p:ParameterInit>",
       "<p:ParameterInit name=\"q:DocumentVOTUserAccessCode\"><p:Value></p:Value></p:ParameterInit>"
       "<p:ParameterInit name=\"q:Other\"><p:Value>keep</p:Value></p:ParameterInit>"},
      // A value attribute named like a secret does not make a secret.
      {"<ParameterInit id=\"JobStoragePIN\"><Value>1</Value></ParameterInit>",
       "<ParameterInit id=\"JobStoragePIN\"><Value>1</Value></ParameterInit>"},
      // A secret that is never closed takes the rest of the text with it.
      {"<ParameterInit name=\"JobStoragePIN\"><Value>1234</Value> tail", "<ParameterInit name=\"JobStoragePIN\"><Value></Value>"},
      {"<ParameterInit name=\"JobStoragePIN\"/>", "<ParameterInit name=\"JobStoragePIN\"/>"},
      {"", ""},
  };
  for (const Row &r : rows) {
    EXPECT_EQ(ConnectorTicketWithoutSecrets(r.in), r.out) << r.in;
    // The same ticket in UTF-16 loses the same characters, and stays UTF-16.
    const std::string in(r.in), out(r.out);
    const std::string wide = winapi::Utf16PackString(std::wstring(in.begin(), in.end())) +
                             std::string(2, '\0');
    EXPECT_EQ(ConnectorTicketWithoutSecretsUtf16(wide.c_str()),
              winapi::Utf16PackString(std::wstring(out.begin(), out.end())))
        << r.in;
  }
  // Non-ASCII units and a byte-order mark pass through unchanged.
  const std::wstring text = L"\uFEFF<a t=\"\u00E9\u4E2D\"><ParameterInit name=\"JobStoragePIN\">\u00FC</ParameterInit>\u00E9</a>";
  const std::string wide = winapi::Utf16PackString(text) + std::string(2, '\0');
  EXPECT_EQ(ConnectorTicketWithoutSecretsUtf16(wide.c_str()),
            winapi::Utf16PackString(
                L"\uFEFF<a t=\"\u00E9\u4E2D\"><ParameterInit name=\"JobStoragePIN\"></ParameterInit>\u00E9</a>"));
}

}  // namespace
