// The spooler stand-in refuses a printer handle that was closed or never
// opened, in every call that takes one, with ERROR_INVALID_HANDLE.
#include <gtest/gtest.h>

#include "winapi/lasterror.h"
#include "winapi/spooler.h"
#include "winapi/winconfig.h"

namespace {

TEST(SpoolerHandles, ClosedAndForeignHandlesAreRefused) {
  winconfig::RegistryClear();
  ASSERT_EQ(winconfig::RegistrySetString(
                HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\Tst",
                L"Printer Driver", L"Tst Driver"),
            0);
  HANDLE printer = nullptr;
  ASSERT_TRUE(OpenPrinterW(const_cast<LPWSTR>(L"Tst"), &printer, nullptr));
  EXPECT_TRUE(ClosePrinter(printer));
  int foreign = 0;
  for (HANDLE handle : {printer, static_cast<HANDLE>(&foreign)}) {
    DWORD needed = 7, type = 0;
    BYTE buffer[64];
    SetLastError(0);
    EXPECT_FALSE(GetPrinterDriverW(handle, nullptr, 5, buffer, sizeof(buffer), &needed));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_EQ(GetPrinterDataW(handle, const_cast<LPWSTR>(L"X"), &type, buffer, sizeof(buffer),
                              &needed),
              DWORD(ERROR_INVALID_HANDLE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_EQ(needed, 7u);  // left alone
    SetLastError(0);
    EXPECT_FALSE(GetJobW(handle, 1, 2, buffer, sizeof(buffer), &needed));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  }
  EXPECT_EQ(WinSpoolOpenHandles(), 0);
  winconfig::Reset();
}

}  // namespace
