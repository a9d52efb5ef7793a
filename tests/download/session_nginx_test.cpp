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

// A file of a few pieces' worth served by nginx from a folder of the test's own.
class NginxSession : public SessionTest {
protected:
    static constexpr uint64_t kSize = 24 * 1024 * 1024 + 4321;
    void SetUp() override {
        SessionTest::SetUp();
        if (HasFatalFailure()) return;
        qn::test::WriteFile(m_web / "big.bin", qn::test::ResourceBytes(0, kSize));
        std::string sErr;
        if (!m_nginx.Start(m_web.path(), qn::test::NginxServer::TailMode::Literal, &sErr))
            GTEST_SKIP() << "nginx could not be started here: " << sErr;
    }
    void ExpectWholeFile() {
        std::string s = ReadFile(target());
        ASSERT_EQ(s.size(), kSize);
        EXPECT_EQ(FirstResourceMismatch(0, s.data(), s.size()), -1);
    }
    qn::test::TempDir m_web;
    qn::test::NginxServer m_nginx;
};

TEST_F(NginxSession, Downloads) {
    SessionOptions o;
    o.uConnections = 4;
    o.nDeadlineMs = 30000;
    SessionOutcome r = Run(m_nginx.url("/big.bin"), o);
    ASSERT_EQ(r.uStatus, (uint32_t)KDS_STATUS_SUCCEEDED) << r.uError << "/" << r.uErrorExt << m_nginx.ErrorLog();
    ExpectWholeFile();
    EXPECT_NE(r.info.lastModified.wYear, 0);  // nginx sends Last-Modified
}

// A session stopped half-way resumes from nginx with the pieces it has: nginx names the file's
// version by ETag and Last-Modified, and the progress file keeps both.
TEST_F(NginxSession, Resumes) {
    SessionOptions o;
    o.uConnections = 4;
    o.nDeadlineMs = 30000;
    o.uSpeedLimit = 4 * 1024 * 1024;
    o.onPoll = [](IKDownloadSession* p) {
        uint64_t ullDone = 0;
        p->getProgress(nullptr, nullptr, &ullDone, nullptr, nullptr);
        return ullDone >= 4 * 1024 * 1024;
    };
    SessionOutcome r1 = Run(m_nginx.url("/big.bin"), o);
    ASSERT_EQ(r1.uError, (uint32_t)KDS_ERR_ABORTED) << m_nginx.ErrorLog();
    SessionOptions o2;
    o2.uConnections = 4;
    o2.nDeadlineMs = 30000;
    SessionOutcome r = Run(m_nginx.url("/big.bin"), o2);
    ASSERT_EQ(r.uStatus, (uint32_t)KDS_STATUS_SUCCEEDED) << r.uError << "/" << r.uErrorExt << m_nginx.ErrorLog();
    ExpectWholeFile();
    EXPECT_GE(r.info.bytesInherited, 4u * 1024 * 1024);
    EXPECT_EQ(r.info.bytesInherited + r.info.bytesCompleted, kSize);
}

}  // namespace
