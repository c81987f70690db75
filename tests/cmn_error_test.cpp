// Error codes, cmnException, the allocation entry points, the last-error
// store and the error log.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "cmn/cmn_error.h"
#include "cmn/cmn_errorlog.h"
#include "cmn/cmn_memmgr.h"
#include "pal/pal.h"
#include "support/cmn_log_capture.h"
#include "winapi/lasterror.h"

namespace {

// The code set as the error table gives it, written once here: in table
// order, each code's number, its text and the constant the library names it
// by. The numbers and texts are the table's, not the library's.
struct TableEntry {
  uint32_t code;
  const char *text;
  cmnError_t named;
};
const TableEntry kTable[] = {
    {0, "Success", cmnErrSuccess},
    {87, "Invalid Parameters", cmnErrInvalidParameters},
    {2, "Item Not Found", cmnErrItemNotFound},
    {80, "Item Already Exists", cmnErrItemAlreadyExists},
    {50, "Unsupported Operation", cmnErrUnsupportedOperation},
    {8, "Out of Memory", cmnErrOutOfMemory},
    {31, "General", cmnErrGeneral},
    {5, "Access Denied", cmnErrAccessDenied},
    {122, "Buffer too Small", cmnErrBufferTooSmall},
    {0x20000000, "Redrive Job", cmnErrRedriveJob},
    {0x20000001, "Aborted Operation", cmnErrAbortedOperation},
    {0x20000002, "I/O Error", cmnErrIOError},
    {0x20000003, "Seek No Supported", cmnErrSeekNotSupported},
    {0x20000004, "Stream Closed", cmnErrStreamClosed},
    {0x20000005, "Retry Operation", cmnErrRetryOperation},
    {0x20000006, "Job Cancelled", cmnErrJobCancelled},
    {0x20000007, "Color Conversion Failed", cmnErrColorConversionFailed},
    {0x20000008, "Bad Print Options", cmnErrBadPrintOptions},
    {0x20000009, "Stream Detection Failed", cmnErrStreamDetectionFailed},
    {0x2000000A, "Shutdown", cmnErrShutdown},
    {0x2000000B, "Image Decode Failed", cmnErrImageDecodeFailed},
    {0x2000000C, "Miscompare has occurred", cmnErrMiscompare},
    {0x2000000D, "Memory leak detected in unbounded heap", cmnErrLeakUnboundedHeap},
    {0x2000000E, "Memory leak detected in bounded heap", cmnErrLeakBoundedHeap},
    {0x2000000F, "Device Specific Error", cmnErrDeviceSpecific},
    {0x20000010, "Error in OEM supplied module", cmnErrOemModule},
    {0x20000011, "DirectWrite error", cmnErrDirectWrite},
};
static_assert(sizeof(kTable) / sizeof(kTable[0]) == 27, "the table has 27 pairs");

TEST(CmnErrorText, EveryCodeHasItsFixedTextAndItsName) {
  std::set<std::string> texts;
  for (const TableEntry &e : kTable) {
    EXPECT_STREQ(e.text, CmnGetErrorText(e.code)) << e.code;
    EXPECT_EQ(e.code, e.named) << e.text;
    texts.insert(e.text);
  }
  EXPECT_EQ(27u, texts.size()) << "no two codes share a text";
}

TEST(CmnErrorText, Win32CodesAreTheWin32ErrorsOfTheirMeaning) {
  // Win32 codes pass through unchanged, so each must be the Windows error
  // that means the same.
  EXPECT_EQ(cmnErrSuccess, cmnError_t(ERROR_SUCCESS));
  EXPECT_EQ(cmnErrInvalidParameters, cmnError_t(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(cmnErrItemNotFound, cmnError_t(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(cmnErrItemAlreadyExists, cmnError_t(ERROR_FILE_EXISTS));
  EXPECT_EQ(cmnErrUnsupportedOperation, cmnError_t(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(cmnErrOutOfMemory, cmnError_t(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(cmnErrGeneral, cmnError_t(ERROR_GEN_FAILURE));
  EXPECT_EQ(cmnErrAccessDenied, cmnError_t(ERROR_ACCESS_DENIED));
  EXPECT_EQ(cmnErrBufferTooSmall, cmnError_t(ERROR_INSUFFICIENT_BUFFER));
  // The library's own codes run on from 0x20000000 without a gap.
  cmnError_t own = 0x20000000;
  for (const TableEntry &e : kTable) {
    if (e.code >= 0x20000000) {
      EXPECT_EQ(own++, e.code) << e.text;
    }
  }
}

TEST(CmnErrorText, NoOtherCodeHasAText) {
  // Every Win32 code, the library's range and the top of the code space:
  // a code the table does not list is "Unknown Error".
  std::set<uint32_t> listed;
  for (const TableEntry &e : kTable) listed.insert(e.code);
  std::set<uint32_t> known;
  auto check = [&](uint32_t code) {
    const bool unknown = std::strcmp(CmnGetErrorText(code), "Unknown Error") == 0;
    if (unknown == (listed.count(code) != 0)) ADD_FAILURE() << "code " << code;
    if (!unknown) known.insert(code);
  };
  for (uint32_t code = 0; code <= 0xFFFF; ++code) check(code);
  for (uint32_t code = 0x1FFFFF00; code <= 0x2000FFFF; ++code) check(code);
  for (uint32_t code = 0xFFFFFF00; code != 0; ++code) check(code);
  for (uint32_t bit = 16; bit < 32; ++bit) check(uint32_t(1) << bit | 3);
  EXPECT_EQ(listed, known);
}

TEST(CmnException, MessageIsFunctionColonBlankAndText) {
  rixtest::LogCapture log;
  try {
    throw cmnException(cmnErrIOError, "cmnStream::read", "sz: %u, nm: %ls, p: %p", 5u, L"ab",
                       reinterpret_cast<void *>(0x1234abcd));
  } catch (const std::exception &e) {
    EXPECT_STREQ("cmnStream::read: sz: 5, nm: ab, p: 1234ABCD", e.what());
    EXPECT_EQ(cmnErrIOError, CmnErrorFromException(e));
  }
  // The finished message is logged at level 1.
  EXPECT_EQ(1, log.count(1, "cmnStream::read: sz: 5, nm: ab, p: 1234ABCD"));
}

TEST(CmnException, TextLimitIs511CharactersAndTheTerminator) {
  // "f: " takes 3 bytes, leaving 508 characters and the terminator.
  std::string fits(508, 'x');
  cmnException ok(cmnErrGeneral, "f", "%s", fits.c_str());
  EXPECT_EQ(511u, strlen(ok.what()));
  EXPECT_EQ("f: " + fits, ok.what());

  std::string tooLong(509, 'x');
  SetLastError(0);
  cmnException cut(cmnErrGeneral, "f", "%s", tooLong.c_str());
  EXPECT_EQ(122u, GetLastError());
  EXPECT_STREQ("f: ", cut.what());
  EXPECT_EQ(cmnErrGeneral, cut.code);
}

TEST(CmnException, NullFunctionAndNullFormat) {
  cmnException noName(cmnErrGeneral, nullptr, "text %d", 7);
  EXPECT_STREQ("text 7", noName.what());
  cmnException noFormat(cmnErrGeneral, "cmnX::y", nullptr);
  EXPECT_STREQ("cmnX::y: ", noFormat.what());
  cmnException general("cmnX::z", "t");
  EXPECT_EQ(cmnErrGeneral, general.code);
  EXPECT_STREQ("cmnX::z: t", general.what());
  cmnException bare(cmnErrAccessDenied);
  EXPECT_STREQ("", bare.what());
}

TEST(CmnException, CodeZeroWarnsOnce) {
  rixtest::LogCapture log;
  CmnInitLastError();
  CmnSetLastError(cmnErrAccessDenied);
  cmnException zero(cmnErrSuccess, "f", "t");
  EXPECT_EQ(1, log.count(2, "Exception thrown with ErrSuccess set as last error"));
  EXPECT_EQ(0u, CmnGetLastError());  // 0 is still recorded
  CmnDeinitLastError();
  log.clear();
  cmnException general("f", "t");  // the code-less form never warns
  EXPECT_EQ(0, log.count("ErrSuccess"));
}

TEST(CmnException, CopyKeepsAll512Bytes) {
  cmnException a(cmnErrGeneral, "f", "t");
  a.message[400] = 'q';  // past the terminator
  cmnException b(a);
  EXPECT_EQ(0, memcmp(a.message, b.message, sizeof(a.message)));
  EXPECT_EQ(a.code, b.code);
}

TEST(CmnException, CodeFromForeignExceptions) {
  EXPECT_EQ(8u, CmnErrorFromException(std::bad_alloc()));
  EXPECT_EQ(31u, CmnErrorFromException(std::exception()));
  EXPECT_EQ(31u, CmnErrorFromException(std::runtime_error("x")));
  rixtest::LogCapture log;
  std::bad_alloc oom;
  EXPECT_EQ(8u, CmnSetErrorFromException("cmnX::f", oom));
  EXPECT_EQ(1, log.count(1, std::string("cmnX::f: Exception: ") + oom.what() + "; setting error: 8"));
  log.clear();
  cmnException ce(cmnErrIOError, "g", "t");
  log.clear();
  EXPECT_EQ(cmnErrIOError, CmnSetErrorFromException("cmnX::f", ce));
  EXPECT_EQ(0, log.count("setting error"));
}

// ---------------------------------------------------------------------------
// Allocation entry points

TEST(CmnMemMgr, HeaderOfUnmanagedBlocks) {
  void *zero = cmnMemMgr::Allocate(0);
  ASSERT_NE(nullptr, zero);
  EXPECT_EQ((8u << 2) | 3u, cmnMemMgr::HeaderOf(zero)->word0);
  cmnMemMgr::Free(zero);

  void *block = cmnMemMgr::Allocate(100);
  EXPECT_EQ(435u, cmnMemMgr::HeaderOf(block)->word0);
  EXPECT_EQ(0u, cmnMemMgr::HeaderOf(block)->offset);
  memset(block, 0x5A, 100);
  block = cmnMemMgr::Reallocate(block, 10);
  EXPECT_EQ((18u << 2) | 3u, cmnMemMgr::HeaderOf(block)->word0);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(0x5A, static_cast<unsigned char *>(block)[i]);
  cmnMemMgr::Free(block);

  void *fresh = cmnMemMgr::Reallocate(nullptr, 16);
  EXPECT_EQ(3u, cmnMemMgr::HeaderOf(fresh)->pool());
  EXPECT_EQ(24u, cmnMemMgr::HeaderOf(fresh)->length());
  cmnMemMgr::Free(fresh);

  unsigned char *zeroed = static_cast<unsigned char *>(cmnMemMgr::AllocateZero(64));
  for (int i = 0; i < 64; ++i) EXPECT_EQ(0, zeroed[i]);
  cmnMemMgr::Free(zeroed);
  cmnMemMgr::Free(nullptr);
}

TEST(CmnMemMgr, LastErrorReads50AfterEachEntryPoint) {
  SetLastError(0);
  void *block = cmnMemMgr::Allocate(4);
  EXPECT_EQ(50u, GetLastError());
  SetLastError(0);
  cmnMemMgr::Free(block);
  EXPECT_EQ(50u, GetLastError());
}

TEST(CmnMemMgr, SizesThatOverflowWithTheHeaderFailWithCode8) {
  const size_t sizes[] = {SIZE_MAX, SIZE_MAX - 7, 0x3FFFFFF8u, 0x40000000u};
  for (size_t size : sizes) {
    try {
      cmnMemMgr::Allocate(size);
      ADD_FAILURE() << size;
    } catch (const cmnException &e) {
      EXPECT_EQ(8u, e.code);
    }
    EXPECT_THROW(cmnMemMgr::AllocateZero(size), cmnException);
    void *block = cmnMemMgr::Allocate(8);
    try {
      cmnMemMgr::Reallocate(block, size);
      ADD_FAILURE() << size;
    } catch (const cmnException &e) {
      EXPECT_EQ(8u, e.code);
      EXPECT_EQ(16u, cmnMemMgr::HeaderOf(block)->length());  // still valid
    }
    cmnMemMgr::Free(block);
    EXPECT_EQ(nullptr, CmnMemAllocate(size));
  }
}

TEST(CmnMemMgr, HeapFailureThrowsCode8AndKeepsTheOldBlock) {
  PalSetAllocFailAt(PalGetAllocCount());
  try {
    cmnMemMgr::Allocate(100);
    ADD_FAILURE();
  } catch (const cmnException &e) {
    EXPECT_EQ(8u, e.code);
    EXPECT_STREQ("cmnMemMgr::Allocate: Failed to allocate memory; sz: 00000064", e.what());
  }
  void *block = cmnMemMgr::Allocate(4);
  memcpy(block, "abc", 4);
  PalSetAllocFailAt(PalGetAllocCount());
  try {
    cmnMemMgr::Reallocate(block, 1000);
    ADD_FAILURE();
  } catch (const cmnException &e) {
    EXPECT_STREQ("cmnMemMgr::Reallocate: Failed to reallocate memory; sz: 000003E8", e.what());
  }
  EXPECT_STREQ("abc", static_cast<char *>(block));
  cmnMemMgr::Free(block);
  PalSetAllocFailAt(PalGetAllocCount());
  EXPECT_EQ(nullptr, CmnMemAllocate(10));
  PalSetAllocFailAt(0);
}

TEST(CmnMemMgr, AlignedBlocks) {
  EXPECT_EQ(8u, cmnMemMgr::AlignmentOffset(4));
  EXPECT_EQ(0u, cmnMemMgr::AlignmentOffset(3));
  EXPECT_EQ(0u, cmnMemMgr::AlignmentOffset(0));
  EXPECT_EQ(56u, cmnMemMgr::AlignmentOffset(6));
  for (uint32_t k : {0u, 4u, 6u, 12u}) {
    unsigned char *block = static_cast<unsigned char *>(cmnMemMgr::AlignedAllocateZero(100, k));
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(block) % (1u << k));
    for (int i = 0; i < 100; ++i) EXPECT_EQ(0, block[i]);
    cmnMemMgr::AlignedFree(block);
  }
  cmnMemMgr::AlignedFree(nullptr);
}

// ---------------------------------------------------------------------------
// Last-error store and error log

TEST(CmnLastError, StoreReadsZeroUntilInitialisedAndIsPerThread) {
  EXPECT_EQ(0u, CmnGetLastError());
  EXPECT_EQ(87u, CmnSetLastError(0x20000002));
  EXPECT_EQ(0u, CmnGetLastError());
  CmnInitLastError();
  EXPECT_EQ(0u, CmnSetLastError(0x20000002));
  EXPECT_EQ(0x20000002u, CmnGetLastError());
  cmnError_t other = 1;
  std::thread([&] { other = CmnGetLastError(); }).join();
  EXPECT_EQ(0u, other);
  cmnException e(cmnErrAccessDenied, "f", "t");  // exceptions record their code
  EXPECT_EQ(5u, CmnGetLastError());
  CmnDeinitLastError();
  EXPECT_EQ(0u, CmnGetLastError());
}

TEST(CmnErrorLog, NoActiveLogThrowsCode31AndRecordsNothing) {
  ASSERT_EQ(nullptr, cmnErrorLog::GetActive());
  CmnInitLastError();
  CmnSetLastError(0);
  try {
    cmnErrorLog::Add(2, 87, 2, "xmlReader::xmlReader", "%ls: File encoding detection failed",
                     L"TicketData");
    ADD_FAILURE();
  } catch (const cmnException &e) {
    EXPECT_EQ(31u, e.code);
    EXPECT_STREQ("cmnErrorLog::Add: No active log", e.what());
  }
  EXPECT_EQ(31u, CmnGetLastError());  // the exception's own code, never 87
  CmnDeinitLastError();
  EXPECT_THROW(cmnErrorLog::Add("text"), cmnException);
}

TEST(CmnErrorLog, ModesRecordLogAndThrow) {
  rixtest::LogCapture capture;
  wchar_t buffer[600];
  uint32_t size;
  {
    cmnErrorLog log(50);
    EXPECT_EQ(&log, cmnErrorLog::GetActive());
    const std::string text =
        "TicketData: File encoding detection failed;  Error: Invalid Parameters";
    try {
      cmnErrorLog::Add(2, 87, 2, "xmlReader::xmlReader", "%ls: File encoding detection failed",
                       L"TicketData");
      ADD_FAILURE();
    } catch (const cmnException &e) {
      EXPECT_EQ(87u, e.code);
      EXPECT_EQ("xmlReader::xmlReader: " + text, e.what());
    }
    ASSERT_EQ(1u, log.entries.size());
    size = 600;
    ASSERT_TRUE(log.entries[0]->getMessage(buffer, size));
    EXPECT_EQ(std::wstring(text.begin(), text.end()), buffer);
    EXPECT_EQ(text.size() + 1, size);

    capture.clear();
    cmnErrorLog::Add(2, 87, 1, "xmlReader::xmlReader", "%ls: x", L"T");
    EXPECT_EQ(1, capture.count(1, "xmlReader::xmlReader: T: x;  Error: Invalid Parameters"));
    cmnErrorLog::Add(2, 0, 0, "f", "plain");
    cmnErrorLog::Add(2, 5, 0, "f", "%s", "");
    ASSERT_EQ(4u, log.entries.size());
    size = 600;
    log.entries[2]->getMessage(buffer, size);
    EXPECT_EQ(std::wstring(L"plain"), buffer);
    size = 600;
    log.entries[3]->getMessage(buffer, size);
    EXPECT_EQ(std::wstring(L"Generic Exception (Invalid Error Format);  Error: Access Denied"),
              buffer);
    EXPECT_FALSE(log.entries[3]->getInfo(0, 0, 0));
  }
  EXPECT_EQ(nullptr, cmnErrorLog::GetActive());
}

TEST(CmnErrorLog, ArenaHoldsSixteenEntriesAndClearReusesIt) {
  cmnErrorLog log(40);
  for (int i = 0; i < 17; ++i) log.add(("m" + std::to_string(i)).c_str());
  ASSERT_EQ(17u, log.entries.size());
  for (int i = 0; i < 16; ++i) EXPECT_NE(nullptr, log.entries[i]);
  EXPECT_EQ(nullptr, log.entries[16]);
  log.clear();
  EXPECT_EQ(0u, log.entries.size());
  for (int i = 0; i < 16; ++i) log.add("again");
  for (cmnErrorLog::Entry *entry : log.entries) EXPECT_NE(nullptr, entry);

  cmnErrorLog small(2);
  for (int i = 0; i < 5; ++i) small.add("x");
  EXPECT_EQ(2u, small.entries.size());
}

TEST(CmnErrorLog, GetMessageReportsTheSizeNeeded) {
  cmnErrorLog log(4);
  log.add("abcd");
  wchar_t buffer[3];
  uint32_t size = 3;
  CmnInitLastError();
  EXPECT_FALSE(log.entries[0]->getMessage(buffer, size));
  EXPECT_EQ(5u, size);
  EXPECT_EQ(122u, CmnGetLastError());
  CmnDeinitLastError();
}

}  // namespace
