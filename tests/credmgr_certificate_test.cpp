// The certificate helper: the key it hands out is the BIT STRING content of
// the certificate's SubjectPublicKeyInfo as OpenSSL's own tools show it, and
// only one whole X.509 certificate with an RSA key of 1024 bits or more is
// taken, with a warning under 2048 bits.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "logging_fixture.h"
#include "src/CredentialManagerLib/RSACertificateHelper.h"
#include "support/openssl_tool.h"

namespace {

class CertificateHelper : public logtest::LogTest {
 protected:
  static void SetUpTestSuite() {
    folder = new std::string(rixtest::FixtureFolder("certificate_helper"));
  }
  static void TearDownTestSuite() { delete folder; }
  void SetUp() override {
    logtest::LogTest::SetUp();
    log = LogPath();
    logtest::SetValues(HKEY_LOCAL_MACHINE, logtest::kBaseKey, 0xFFFFFFFF, 0, 15, log.c_str());
    helper = Vantoro::CreateRSACertificateHelper();
    ASSERT_NE(nullptr, helper);
  }
  void TearDown() override {
    EXPECT_EQ(S_OK, Vantoro::DisposeRSACertificateHelper(helper));
    logtest::LogTest::TearDown();
  }
  bool Logged(const std::wstring &text) {
    return logtest::ReadLog(log).find(text) != std::wstring::npos;
  }

  HRESULT Set(std::vector<uint8_t> bytes) {
    DWORD size = DWORD(bytes.size());
    return helper->SetValidatedRSACertificate(bytes.data(), &size);
  }

  // What `openssl x509 -pubkey` and `openssl asn1parse -strparse` give as
  // the content of the public key's BIT STRING.
  static std::vector<uint8_t> KeyAsOpensslShowsIt(const std::string &der) {
    std::string pem = der + ".pub.pem", key = der + ".rsapub.der", listing;
    if (!rixtest::RunOpenssl("x509 -inform DER -in '" + der + "' -pubkey -noout -out '" + pem + "'"))
      return {};
    if (!rixtest::RunOpenssl("asn1parse -in '" + pem + "'", &listing)) return {};
    std::smatch found;
    if (!std::regex_search(listing, found, std::regex("\\s*(\\d+):d=1.*BIT STRING")))
      return {};
    if (!rixtest::RunOpenssl("asn1parse -in '" + pem + "' -strparse " + found[1].str() +
                             " -noout -out '" + key + "'"))
      return {};
    return rixtest::ReadBytes(key);
  }

  static std::string *folder;
  Vantoro::RSACertificateHelper *helper = nullptr;
  std::wstring log;
};

std::string *CertificateHelper::folder = nullptr;

TEST_F(CertificateHelper, HandsOutTheKeyOpensslShows) {
  for (int bits : {2048, 3072}) {
    std::string der;
    std::vector<uint8_t> certificate = rixtest::MakeRsaCertificate(*folder, bits, &der);
    ASSERT_FALSE(certificate.empty()) << "openssl req failed";
    std::vector<uint8_t> expected = KeyAsOpensslShowsIt(der);
    ASSERT_FALSE(expected.empty());

    ASSERT_EQ(S_OK, Set(certificate)) << bits;
    DWORD size = 0;
    ASSERT_EQ(S_OK, helper->GetCertificatePublicKey(nullptr, &size));
    EXPECT_EQ(expected.size(), size);
    if (bits == 2048) {
      EXPECT_EQ(270u, size) << "modulus of 2048 bits, exponent 65537";
    }
    std::vector<uint8_t> key(size);
    ASSERT_EQ(S_OK, helper->GetCertificatePublicKey(key.data(), &size));
    EXPECT_EQ(expected, key) << bits;
  }
  // The key is dumped byte by byte after its title.
  EXPECT_TRUE(Logged(L"Certificate public Key:\n"));
  EXPECT_TRUE(Logged(L"Successfully copied Public Key length"));
}

TEST_F(CertificateHelper, RsaKeysFromTheFloorUpWithAWarningUnder2048Bits) {
  const std::wstring refusal =
      L"Certificate refused: not one X.509 certificate with an RSA key of at least 1024 bits";
  struct Case {
    int bits;
    HRESULT result;
    bool warned;
  } cases[] = {
      {512, E_FAIL, false}, {1023, E_FAIL, false}, {1024, S_OK, true},
      {2047, S_OK, true},   {2048, S_OK, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bits);
    std::string der;
    std::vector<uint8_t> certificate = rixtest::MakeRsaCertificate(*folder, c.bits, &der);
    ASSERT_FALSE(certificate.empty()) << "openssl req failed";
    const size_t mark = logtest::ReadLog(log).size();
    EXPECT_EQ(c.result, Set(certificate));
    const std::wstring lines = logtest::ReadLog(log).substr(mark);
    const std::wstring warning = L"(WN) Certificate with an RSA key of " + std::to_wstring(c.bits) +
                                 L" bits taken: keys under 2048 bits are weak";
    EXPECT_EQ(c.warned, lines.find(L" bits taken: keys under 2048 bits are weak") != std::wstring::npos);
    if (c.warned) {
      EXPECT_NE(std::wstring::npos, lines.find(warning)) << "the line names the key size";
    }
    EXPECT_EQ(c.result != S_OK, lines.find(refusal) != std::wstring::npos);
    if (c.result != S_OK) continue;
    std::vector<uint8_t> expected = KeyAsOpensslShowsIt(der);
    ASSERT_FALSE(expected.empty());
    DWORD size = 0;
    ASSERT_EQ(S_OK, helper->GetCertificatePublicKey(nullptr, &size));
    std::vector<uint8_t> key(size);
    ASSERT_EQ(S_OK, helper->GetCertificatePublicKey(key.data(), &size));
    EXPECT_EQ(expected, key);
  }
}

TEST_F(CertificateHelper, TakesOnlyOneWholeCertificateWithAnRsaKey) {
  std::vector<uint8_t> good = rixtest::MakeRsaCertificate(*folder, 2048);
  std::vector<uint8_t> shortKey = rixtest::MakeRsaCertificate(*folder, 512);
  ASSERT_TRUE(rixtest::RunOpenssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                                  "-keyout '" + *folder + "/ec.key' -outform DER -out '" +
                                  *folder + "/ec.der' -days 30 -subj '/CN=ec printer'"));
  std::vector<uint8_t> ecKey = rixtest::ReadBytes(*folder + "/ec.der");
  ASSERT_FALSE(good.empty());
  ASSERT_FALSE(shortKey.empty());
  ASSERT_FALSE(ecKey.empty());
  std::vector<uint8_t> trailing = good;
  trailing.push_back(0x00);
  std::vector<uint8_t> twice = good;
  twice.insert(twice.end(), good.begin(), good.end());
  std::vector<uint8_t> cut(good.begin(), good.end() - 1);
  std::vector<uint8_t> garbage(good.size(), 0xA5);
  std::vector<uint8_t> corrupted = good;
  corrupted[4] ^= 0xFF;  // inside the to-be-signed part's header

  struct Case {
    const char *what;
    const std::vector<uint8_t> *bytes;
  } refused[] = {
      {"an EC key", &ecKey},
      {"a byte after the certificate", &trailing}, {"two certificates", &twice},
      {"a cut certificate", &cut}, {"garbage", &garbage}, {"a corrupted header", &corrupted},
  };
  for (const Case &c : refused) {
    EXPECT_EQ(E_FAIL, Set(*c.bytes)) << c.what;
    DWORD size = 0;
    EXPECT_EQ(E_FAIL, helper->GetCertificatePublicKey(nullptr, &size))
        << c.what << ": nothing was set, so there is no key";
    EXPECT_EQ(0u, size) << c.what;
  }
  EXPECT_TRUE(Logged(L"not one X.509 certificate with an RSA key of at least 1024 bits"));
  EXPECT_TRUE(Logged(L"RSA certificate not read before trying to retrive Public key"));
  // A refused certificate leaves an earlier one in place.
  ASSERT_EQ(S_OK, Set(good));
  EXPECT_EQ(E_FAIL, Set(shortKey));
  DWORD size = 0;
  EXPECT_EQ(S_OK, helper->GetCertificatePublicKey(nullptr, &size));
  EXPECT_EQ(270u, size);
}

TEST_F(CertificateHelper, KeyCopiesFollowTheSizeFirstProtocol) {
  std::vector<uint8_t> certificate = rixtest::MakeRsaCertificate(*folder, 2048);
  std::vector<uint8_t> buffer(271, 0xEE);
  DWORD size = 270;
  EXPECT_EQ(E_FAIL, helper->GetCertificatePublicKey(buffer.data(), &size))
      << "a copy before any size query";
  size = 0;
  EXPECT_EQ(E_FAIL, helper->GetCertificatePublicKey(nullptr, &size)) << "no certificate yet";

  ASSERT_EQ(S_OK, Set(certificate));
  ASSERT_EQ(S_OK, helper->GetCertificatePublicKey(nullptr, &size));
  ASSERT_EQ(270u, size);
  for (DWORD wrong : {269u, 271u}) {
    DWORD asked = wrong;
    EXPECT_EQ(E_FAIL, helper->GetCertificatePublicKey(buffer.data(), &asked)) << wrong;
    EXPECT_EQ(std::vector<uint8_t>(271, 0xEE), buffer) << "a refused copy wrote into the buffer";
  }
  // A size of 0 with a buffer is a size query again.
  size = 0;
  EXPECT_EQ(S_OK, helper->GetCertificatePublicKey(buffer.data(), &size));
  EXPECT_EQ(270u, size);
  EXPECT_EQ(0xEE, buffer[0]);
  EXPECT_EQ(S_OK, helper->GetCertificatePublicKey(buffer.data(), &size));
  EXPECT_EQ(0x30, buffer[0]) << "an RSAPublicKey starts with a SEQUENCE";
  EXPECT_EQ(0xEE, buffer[270]);
}

TEST_F(CertificateHelper, NullArgumentsThrowAndDisposingNothingFails) {
  std::vector<uint8_t> certificate = rixtest::MakeRsaCertificate(*folder, 2048);
  DWORD size = DWORD(certificate.size()), zero = 0;
  auto message = [](const std::function<void()> &call) -> std::string {
    try {
      call();
    } catch (const std::exception &e) {
      return e.what();
    }
    return "no exception";
  };
  EXPECT_EQ("Invalid Arguments", message([&] { helper->SetValidatedRSACertificate(nullptr, &size); }));
  EXPECT_EQ("Invalid Arguments",
            message([&] { helper->SetValidatedRSACertificate(certificate.data(), nullptr); }));
  EXPECT_EQ("Invalid Arguments",
            message([&] { helper->SetValidatedRSACertificate(certificate.data(), &zero); }));
  EXPECT_EQ("Invalid argument\n", message([&] { helper->GetCertificatePublicKey(nullptr, nullptr); }));
  EXPECT_EQ(E_FAIL, Vantoro::DisposeRSACertificateHelper(nullptr));
}

}  // namespace
