// One download end to end from a real web server: nginx on 127.0.0.1, started by the test
// with its own configuration.
#include <gtest/gtest.h>

#include <string>

#include "NginxServer.h"
#include "session_test_util.h"

namespace {

using qn::test::FirstResourceMismatch;
using qn::test::ReadFile;
using qn::test::SessionOptions;
using qn::test::SessionOutcome;
using qn::test::SessionTest;

TEST_F(SessionTest, DownloadsFromNginx) {
    qn::test::TempDir web;
    const uint64_t kSize = 24 * 1024 * 1024 + 4321;
    qn::test::WriteFile(web / "big.bin", qn::test::ResourceBytes(0, kSize));
    qn::test::NginxServer nginx;
    std::string sErr;
    if (!nginx.Start(web.path(), qn::test::NginxServer::TailMode::Literal, &sErr)) {
        GTEST_SKIP() << "nginx could not be started here: " << sErr;
    }
    SessionOptions o;
    o.uConnections = 4;
    o.nDeadlineMs = 30000;
    SessionOutcome r = Run(nginx.url("/big.bin"), o);
    ASSERT_EQ(r.uStatus, (uint32_t)KDS_STATUS_SUCCEEDED) << r.uError << "/" << r.uErrorExt << nginx.ErrorLog();
    std::string s = ReadFile(target());
    ASSERT_EQ(s.size(), kSize);
    EXPECT_EQ(FirstResourceMismatch(0, s.data(), s.size()), -1);
    EXPECT_NE(r.info.lastModified.wYear, 0);  // nginx sends Last-Modified
}

// A session stopped half-way resumes from nginx with the pieces it has: nginx names the file's
// version by ETag and Last-Modified, and the progress file keeps both.
TEST_F(SessionTest, ResumesFromNginx) {
    qn::test::TempDir web;
    const uint64_t kSize = 24 * 1024 * 1024 + 4321;
    qn::test::WriteFile(web / "big.bin", qn::test::ResourceBytes(0, kSize));
    qn::test::NginxServer nginx;
    std::string sErr;
    if (!nginx.Start(web.path(), qn::test::NginxServer::TailMode::Literal, &sErr)) {
        GTEST_SKIP() << "nginx could not be started here: " << sErr;
    }
    SessionOptions o;
    o.uConnections = 4;
    o.nDeadlineMs = 30000;
    o.uSpeedLimit = 4 * 1024 * 1024;
    o.onPoll = [](IKDownloadSession* p) {
        uint64_t ullDone = 0;
        p->getProgress(nullptr, nullptr, &ullDone, nullptr, nullptr);
        return ullDone >= 4 * 1024 * 1024;
    };
    SessionOutcome r1 = Run(nginx.url("/big.bin"), o);
    ASSERT_EQ(r1.uError, (uint32_t)KDS_ERR_ABORTED) << nginx.ErrorLog();
    SessionOptions o2;
    o2.uConnections = 4;
    o2.nDeadlineMs = 30000;
    SessionOutcome r = Run(nginx.url("/big.bin"), o2);
    ASSERT_EQ(r.uStatus, (uint32_t)KDS_STATUS_SUCCEEDED) << r.uError << "/" << r.uErrorExt << nginx.ErrorLog();
    std::string s = ReadFile(target());
    ASSERT_EQ(s.size(), kSize);
    EXPECT_EQ(FirstResourceMismatch(0, s.data(), s.size()), -1);
    EXPECT_GE(r.info.bytesInherited, 4u * 1024 * 1024);
    EXPECT_EQ(r.info.bytesInherited + r.info.bytesCompleted, kSize);
}

}  // namespace
