// Until secure printing exists, an encrypted job cannot be sent: its bytes
// never reach the host, its spool file is gone after job end, and job end
// reports the failure instead of success.
#include <string>

#include "core/output.h"
#include "core_test_host.h"

namespace {

TEST(SecureJobSeam, EncryptedJobIsNotReportedAsPrinted) {
  coretest::InstallSamplePrinter();
  coretest::FakeHost host;
  ASSERT_EQ(host.Init(), 0);
  RixJobInfo job = {};
  const std::string begin = "JOB", end = "END";
  job.jobId = 7;
  job.encryptionMethod = 1;  // the PIN road
  job.data = reinterpret_cast<const uint8_t *>(begin.data());
  job.dataSize = 3;
  ASSERT_EQ(host.api.RixJobBeginEx(host.state, &job), 0);
  host.state->encryptedJob = 1;
  host.out.clear();
  ASSERT_TRUE(ZemBufferWrite(host.state, "secret", 6));
  job.data = reinterpret_cast<const uint8_t *>(end.data());
  EXPECT_EQ(host.api.RixJobEnd(host.state, &job), ERROR_GEN_FAILURE);
  EXPECT_TRUE(host.Logged(1, "RixJobEnd",
                          "Secure printing is not available; the encrypted job was not sent"));
  EXPECT_EQ(host.Output().find("secret"), std::string::npos);
  EXPECT_EQ(host.state->jobSpool, nullptr);
  host.state->encryptedJob = 0;
}

}  // namespace
