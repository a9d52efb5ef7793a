#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "DataFile.h"
#include "KDownloadingReadonlyStream.h"
#include "PieceMap.h"
#include "download_test_hooks.h"
#include "qn_string.h"
#include "qn_test_env.h"
#include "qn_test_hooks.h"
#include "session_test_util.h"

namespace {

using qn::test::SessionTest;

constexpr uint32_t kPiece = 65536;

uint8_t ByteOf(uint64_t ullOffset, uint8_t uVersion) { return (uint8_t)(ullOffset * 13 + uVersion); }

// A data file and piece map of a file being downloaded, and a stream over them.
struct StreamFixture {
    explicit StreamFixture(const std::string& sTarget, uint64_t ullSize) : ullSize(ullSize) {
        pData = new DataFile;
        pData->AddRef();
        pMap = new PieceMap;
        pMap->AddRef();
        uint32_t uResume = 0;
        std::wstring ws = QN_Utf8ToWide(sTarget);
        EXPECT_EQ(pData->open(ws.c_str(), ullSize, kPiece, nullptr, nullptr, nullptr, &uResume), S_OK);
        EXPECT_EQ(pMap->open(ws.c_str(), "u", ullSize, nullptr, kPiece, &uResume), S_OK);
        pStream = new KDownloadingReadonlyStream;
        pStream->AddRef();
        EXPECT_EQ(pStream->init(pData, pMap), S_OK);
    }
    ~StreamFixture() {
        if (pStream) pStream->Release();
        if (pMap) pMap->Release();
        if (pData) pData->Release();
    }
    // Writes piece bytes (byte i of the file = i * 13, plus the version for a later one) and
    // commits the piece.
    void completePiece(uint32_t uPiece, uint8_t uVersion = 0) {
        uint32_t uLength = pData->pieceLength(uPiece);
        std::vector<uint8_t> buf(uLength);
        for (uint32_t i = 0; i < uLength; ++i) buf[i] = ByteOf((uint64_t)uPiece * kPiece + i, uVersion);
        uint32_t uWritten = 0;
        ASSERT_EQ(pData->write((uint64_t)uPiece * kPiece, buf.data(), uLength, &uWritten), S_OK);
        bool bAlready, bStop;
        ASSERT_TRUE(pMap->commit(uPiece, &bAlready, &bStop));
    }
    uint64_t ullSize;
    DataFile* pData;
    PieceMap* pMap;
    KDownloadingReadonlyStream* pStream;
};

TEST(ReadonlyStreamWindow, Table) {
    struct Row {
        uint64_t ullPos;
        uint32_t uSize;
        uint64_t ullFileSize;
        uint32_t uFirst, uLast;
    } rows[] = {
        {0, 65536, 100 * 65536ull, 0, 1},
        {0, 512 * 1024, 100 * 65536ull, 0, 64},         // 4 MiB ahead
        {0, 512 * 1024, 10 * 65536ull, 0, 10},          // ... cut at the end of the file
        {65536, 0x40000, 100 * 65536ull, 1, 65},
        {0, 0x100001, 100 * 65536ull, 0, 16},            // above 1 MiB: just the read
        {0, 2 * 1024 * 1024, 2 * 65536ull, 0, 2},       // clamped to the file
        {100, 10, 100 * 65536ull, 0, 1},
    };
    for (const Row& r : rows) {
        uint32_t uFirst = 0, uLast = 0;
        KDownloadingReadonlyStream::windowFor(r.ullPos, r.uSize, r.ullFileSize, kPiece, &uFirst, &uLast);
        EXPECT_EQ(uFirst, r.uFirst) << r.ullPos << "+" << r.uSize;
        EXPECT_EQ(uLast, r.uLast) << r.ullPos << "+" << r.uSize;
    }
}

TEST(ReadonlyStreamSeek, Table) {
    qn::test::TempDir dir;
    StreamFixture fx(dir / "f", 1000);
    struct Row {
        int64_t llOffset;
        uint32_t uOrigin;
        HRESULT hr;
        uint64_t ullPos;
    } rows[] = {
        {-5, KSTREAM_SEEK_SET, S_OK, 0},         {100, KSTREAM_SEEK_SET, S_OK, 100},
        {50, KSTREAM_SEEK_CUR, S_OK, 150},       {-200, KSTREAM_SEEK_CUR, S_OK, 0},
        {10, KSTREAM_SEEK_END, S_OK, 1000},      {-10, KSTREAM_SEEK_END, S_OK, 990},
        {INT64_MAX, KSTREAM_SEEK_CUR, S_OK, 1000}, {INT64_MIN, KSTREAM_SEEK_END, S_OK, 0},
        {0, 3, E_FAIL, 0},
    };
    for (const Row& r : rows) {
        uint64_t ullPos = 777;
        EXPECT_EQ(fx.pStream->Seek(r.llOffset, r.uOrigin, &ullPos), r.hr);
        if (r.hr == S_OK) {
            EXPECT_EQ(ullPos, r.ullPos) << r.llOffset << "/" << r.uOrigin;
        }
    }
}

TEST(ReadonlyStreamRead, BlocksUntilThePieceIsCommitted) {
    qn::test::TempDir dir;
    StreamFixture fx(dir / "f", 3 * kPiece + 100);
    fx.completePiece(0);
    // The reader looks at the abort callback each time it checks for the piece: after its
    // third look it has found piece 1 missing at least twice, and only then does it come.
    std::atomic<int> nLooks{0};
    std::atomic<bool> bReturned{false};
    fx.pStream->SetAbortCallback(
        [](void* pv) {
            ++*(std::atomic<int>*)pv;
            return false;
        },
        &nLooks);
    std::thread writer([&] {
        EXPECT_TRUE(qn::test::WaitUntil([&] { return nLooks.load() >= 3; }));
        EXPECT_FALSE(bReturned.load()) << "the read did not wait for the piece";
        fx.completePiece(1);
    });
    std::vector<uint8_t> buf(kPiece + 10);
    uint32_t uGot = 0;
    ASSERT_EQ(fx.pStream->Seek(kPiece - 10, KSTREAM_SEEK_SET, nullptr), S_OK);
    EXPECT_EQ(fx.pStream->Read(buf.data(), (uint32_t)buf.size(), &uGot), S_OK);
    bReturned = true;
    writer.join();
    fx.pStream->SetAbortCallback(nullptr, nullptr);
    EXPECT_EQ(uGot, buf.size());
    for (uint32_t i = 0; i < uGot; ++i) {
        ASSERT_EQ(buf[i], (uint8_t)((kPiece - 10 + i) * 13)) << i;
    }
    // At the end of the file a read returns what there is.
    fx.completePiece(3);
    ASSERT_EQ(fx.pStream->Seek(-50, KSTREAM_SEEK_END, nullptr), S_OK);
    EXPECT_EQ(fx.pStream->Read(buf.data(), 1000, &uGot), S_OK);
    EXPECT_EQ(uGot, 50u);
    EXPECT_EQ(fx.pStream->Read(buf.data(), 1000, &uGot), S_OK);
    EXPECT_EQ(uGot, 0u);
    EXPECT_EQ(fx.pStream->Read(buf.data(), 0, &uGot), S_OK);
}

TEST(ReadonlyStreamRead, AbortAndEndedSessionReturn) {
    qn::test::TempDir dir;
    StreamFixture fx(dir / "f", 2 * kPiece);
    std::atomic<bool> bAbort{true};
    fx.pStream->SetAbortCallback([](void* pv) { return ((std::atomic<bool>*)pv)->load(); }, &bAbort);
    std::vector<uint8_t> buf(100);
    uint32_t uGot = 99;
    EXPECT_EQ(fx.pStream->Read(buf.data(), 100, &uGot), E_ABORT);
    EXPECT_EQ(uGot, 0u);
    fx.pStream->SetAbortCallback(nullptr, nullptr);
    // Once the session has ended, a missing piece never comes: the read returns at once. A
    // second look at the abort callback would mean it waited; it is aborted then.
    fx.pMap->markEnded();
    std::atomic<int> nLooks{0};
    fx.pStream->SetAbortCallback([](void* pv) { return ++*(std::atomic<int>*)pv > 1; }, &nLooks);
    EXPECT_EQ(fx.pStream->Read(buf.data(), 100, &uGot), E_FAIL);
    EXPECT_EQ(nLooks.load(), 1);
    fx.pStream->SetAbortCallback(nullptr, nullptr);
}

// The session's restart under another file version, played from inside the stream's copy of
// a piece (the data file's read hook runs before the bytes are read): every complete piece is
// made free, the new version's bytes are written and committed, and the version moves on.
StreamFixture* g_pRestartFixture = nullptr;
std::atomic<int> g_nReadsBeforeRestart{-1};

int RestartBeforeThisRead(int, uint64_t, uint32_t) {
    if (g_nReadsBeforeRestart.fetch_sub(1) != 0) return 0;
    StreamFixture& fx = *g_pRestartFixture;
    std::vector<uint32_t> complete;
    for (uint32_t p = 0; p < fx.pMap->pieceCount(); ++p) {
        if (fx.pMap->reset(p)) complete.push_back(p);
    }
    fx.pMap->newFileVersion();
    for (uint32_t p : complete) fx.completePiece(p, 1);
    return 0;
}

// A stream never hands out bytes of two versions under S_OK: once it has handed out bytes of
// one, a restart under another fails the read that copies across it, and every read after,
// with KSTREAM_E_FILE_CHANGED, counting only the bytes of the earlier version. A stream that
// has handed out nothing yet reads the new version. Without a restart the bytes come as ever.
TEST(ReadonlyStreamRead, ARestartUnderAnotherVersionEndsAStreamThatHandedOutTheEarlierOne) {
    struct Row {
        const char* szName;
        uint32_t uReadBefore;    // bytes read from 0 before the read under test
        uint32_t uRead;          // the read under test, from where the first left off
        int nRestartAtRead;      // the data file read (0 = first) of that read the restart comes before; -1: none
        HRESULT hr;
        uint32_t uGot;           // the bytes it reports
        uint8_t uVersionOfRead;  // the version of the bytes it reports
    } rows[] = {
        {"restart inside the read after the stream handed out bytes", kPiece, kPiece, 0, KSTREAM_E_FILE_CHANGED, 0, 0},
        {"restart inside the read that handed out the earlier bytes", 0, 2 * kPiece, 1, KSTREAM_E_FILE_CHANGED, kPiece,
         0},
        {"restart before the stream's first byte", 0, 2 * kPiece, 0, S_OK, 2 * kPiece, 1},
        {"no restart", kPiece, 2 * kPiece, -1, S_OK, 2 * kPiece, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.szName);
        qn::test::TempDir dir;
        StreamFixture fx(dir / "f", 3 * kPiece);
        for (uint32_t p = 0; p < 3; ++p) fx.completePiece(p);
        std::vector<uint8_t> buf(3 * kPiece);
        uint32_t uGot = 0;
        if (r.uReadBefore) {
            ASSERT_EQ(fx.pStream->Read(buf.data(), r.uReadBefore, &uGot), S_OK);
            ASSERT_EQ(uGot, r.uReadBefore);
        }
        g_pRestartFixture = &fx;
        g_nReadsBeforeRestart = r.nRestartAtRead;
        qn::testing::SetFileReadHook(RestartBeforeThisRead);
        HRESULT hr = fx.pStream->Read(buf.data(), r.uRead, &uGot);
        qn::testing::SetFileReadHook(nullptr);
        EXPECT_EQ(hr, r.hr);
        EXPECT_EQ(uGot, r.uGot);
        for (uint32_t i = 0; i < uGot; ++i) {
            ASSERT_EQ(buf[i], ByteOf(r.uReadBefore + i, r.uVersionOfRead)) << i;
        }
        // A failed stream stays failed, wherever it seeks; a stream opened now reads the new
        // version whole.
        if (FAILED(r.hr)) {
            ASSERT_EQ(fx.pStream->Seek(0, KSTREAM_SEEK_SET, nullptr), S_OK);
            EXPECT_EQ(fx.pStream->Read(buf.data(), 10, &uGot), KSTREAM_E_FILE_CHANGED);
            EXPECT_EQ(uGot, 0u);
            EXPECT_EQ(fx.pStream->Read(buf.data(), 0, &uGot), KSTREAM_E_FILE_CHANGED);
            auto* pNew = new KDownloadingReadonlyStream;
            pNew->AddRef();
            ASSERT_EQ(pNew->init(fx.pData, fx.pMap), S_OK);
            EXPECT_EQ(pNew->Read(buf.data(), 3 * kPiece, &uGot), S_OK);
            EXPECT_EQ(uGot, 3 * kPiece);
            for (uint32_t i = 0; i < uGot; ++i) {
                ASSERT_EQ(buf[i], ByteOf(i, 1)) << i;
            }
            pNew->Release();
        }
    }
}

TEST(ReadonlyStreamLifetime, OutlivesTheOtherHolders) {
    qn::test::TempDir dir;
    auto* pFx = new StreamFixture(dir / "f", kPiece);
    pFx->completePiece(0);
    KDownloadingReadonlyStream* pStream = pFx->pStream;
    pFx->pStream = nullptr;
    delete pFx;  // the session's references are gone; the stream still holds its own
    std::vector<uint8_t> buf(10);
    uint32_t uGot = 0;
    EXPECT_EQ(pStream->Read(buf.data(), 10, &uGot), S_OK);
    EXPECT_EQ(uGot, 10u);
    void* pv = nullptr;
    EXPECT_EQ(pStream->QueryInterface(IID_IUnknown, &pv), E_NOINTERFACE);
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(pStream->QueryInterface(IID_IInStream, &pv), S_OK);
    EXPECT_EQ(pv, (void*)static_cast<IInStream*>(pStream));
    pStream->Release();
    pStream->Release();
}

// A stream over a session whose answers are cut, read while it downloads: the stream opened
// first reads the first pieces before the second GET is answered, and a second stream is
// opened once the third GET has come (after the restart, where the file was replaced). With
// the file replaced after the first GET, the session restarts under version 2: the first
// stream, which handed out bytes of version 1, fails its next read, and the second reads
// version 2. With the file left alone, both read it as the session gets it. The answer that
// brings the last piece waits until the streams have read every piece before it, since the
// session closes its files once that piece is in.
TEST_F(SessionTest, StreamsAcrossARestartUnderAnotherVersion) {
    namespace step = qn::test::http_step;
    using qn::test::Plan;
    using qn::test::RequestRecord;
    const uint64_t kSize = 2 * 1024 * 1024 + 5;
    const uint64_t kLastPiece = kSize / kPiece * kPiece;
    const int64_t kCut = 512 * 1024 + 100;
    const uint32_t kFirstRead = 4 * kPiece;
    const std::string kDate1 = "Sun, 06 Nov 1994 08:49:37 GMT", kDate2 = "Mon, 07 Nov 1994 08:49:37 GMT";
    struct Row {
        const char* szName;
        bool bReplaced;
        int nVersion;  // the version the second stream and the finished file are of
    } rows[] = {
        {"file replaced after the first GET", true, 2},
        {"file unchanged", false, 1},
    };
    // Reads from the stream's position up to ullEnd, or to the first failure.
    auto readTo = [](IInStream* pStream, uint64_t ullEnd, std::string* ps) {
        std::vector<uint8_t> buf(kPiece);
        while (ps->size() < ullEnd) {
            uint32_t uGot = 0;
            HRESULT hr = pStream->Read(buf.data(), (uint32_t)std::min<uint64_t>(kPiece, ullEnd - ps->size()), &uGot);
            ps->append((const char*)buf.data(), uGot);
            if (FAILED(hr)) return hr;
            if (uGot == 0) return E_FAIL;
        }
        return S_OK;
    };
    // 1 or 2 when s is the start of that version of the generated resource (a prefix of a
    // resource is the resource of its length), else 0.
    auto prefixVersion = [](const std::string& s) { return qn::test::VersionOf(s, s.size()); };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.szName);
        std::atomic<bool> bFirstRead{false}, bSecondOpened{false}, bStreamsRead{false};
        auto gets = std::make_shared<std::atomic<int>>(0);
        qn::test::LoopbackHttpServer server;
        server.addResource("/f.bin", kSize);
        const bool bReplaced = row.bReplaced;
        server.script("/f.bin", server.kAnyIndex, {[&, gets, bReplaced](Plan& p, const RequestRecord& r) {
                          int nGet = r.method == "GET" ? gets->fetch_add(1) + 1 : 0;
                          bool bTwo = bReplaced && nGet >= 2;
                          std::string sETag = bTwo ? "\"v2\"" : "\"v1\"";
                          p.headers.emplace_back("ETag", sETag);
                          p.headers.emplace_back("Last-Modified", bTwo ? kDate2 : kDate1);
                          if (!nGet) return;
                          if (r.hasHeader("If-Range") && r.header("If-Range") != sETag) step::IgnoreRange()(p, r);
                          if (bTwo) qn::test::VersionTwoBytes()(p, r);
                          step::DropAfter(kCut)(p, r);
                          if (nGet == 2) step::HoldUntil([&] { return bFirstRead.load(); })(p, r);
                          if (nGet == 3) step::HoldUntil([&] { return bSecondOpened.load(); })(p, r);
                          int64_t llLast = (int64_t)kLastPiece - (int64_t)p.bodyOffset;
                          if (llLast >= 0 && llLast < kCut && (uint64_t)llLast < p.bodyLength)
                              step::HoldAtBodyByte(llLast, [&] { return bStreamsRead.load(); })(p, r);
                      }});
        IKDownloadSession* pSession = nullptr;
        ASSERT_EQ(m_pService->createSession(server.url("/f.bin").c_str(), nullptr, QN_Utf8ToWide(m_dir.path()).c_str(),
                                            L"f.bin", &pSession),
                  S_OK);
        uint32_t uOne = 1;
        ASSERT_EQ(pSession->setOption(KDS_OPT_CONNECTIONS, &uOne, 4), S_OK);
        ASSERT_EQ(pSession->start(), S_OK);
        IInStream* pFirst = nullptr;
        IInStream* pSecond = nullptr;
        EXPECT_TRUE(qn::test::WaitUntil([&] { return SUCCEEDED(pSession->createStream(IID_IInStream, (void**)&pFirst)); }));
        std::string sFirst, sSecond;
        if (pFirst) {
            EXPECT_EQ(readTo(pFirst, kFirstRead, &sFirst), S_OK);
        }
        bFirstRead = true;
        // The query and three GETs: the third is the first after the restart, if any.
        EXPECT_TRUE(server.waitForRequests(4, qn::test::kWaitUntilMs));
        EXPECT_EQ(pSession->createStream(IID_IInStream, (void**)&pSecond), S_OK);
        bSecondOpened = true;
        if (pFirst) {
            HRESULT hr = readTo(pFirst, kLastPiece, &sFirst);
            if (row.bReplaced) {
                EXPECT_EQ(hr, KSTREAM_E_FILE_CHANGED);
                EXPECT_EQ(sFirst.size(), kFirstRead) << "the first stream handed out bytes after the restart";
                uint32_t uGot = 0;
                EXPECT_EQ(pFirst->Read(sFirst.data(), 10, &uGot), KSTREAM_E_FILE_CHANGED);
                EXPECT_EQ(uGot, 0u);
            } else {
                EXPECT_EQ(hr, S_OK);
            }
            EXPECT_EQ(prefixVersion(sFirst), 1);
        }
        if (pSecond) {
            EXPECT_EQ(readTo(pSecond, kLastPiece, &sSecond), S_OK);
            EXPECT_EQ(sSecond.size(), kLastPiece);
            EXPECT_EQ(prefixVersion(sSecond), row.nVersion);
        }
        bStreamsRead = true;
        uint32_t uStatus = 0;
        EXPECT_TRUE(qn::test::WaitUntil([&] {
            pSession->getProgress(&uStatus, nullptr, nullptr, nullptr, nullptr);
            return uStatus == KDS_STATUS_SUCCEEDED || uStatus == KDS_STATUS_FAILED;
        }));
        EXPECT_EQ(uStatus, (uint32_t)KDS_STATUS_SUCCEEDED);
        if (pFirst) pFirst->Release();
        if (pSecond) pSecond->Release();
        bool bFinished = false;
        EXPECT_TRUE(qn::test::WaitUntil([&] { return SUCCEEDED(pSession->isFinished(&bFinished)) && bFinished; }));
        pSession->Release();
        EXPECT_EQ(qn::test::VersionOf(qn::test::ReadFile(target()), kSize), row.nVersion);
        server.stop();
        for (const char* szTail : {"", ".tmp", ".cfg"}) QN_DeleteFile((target() + szTail).c_str());
    }
}

// The session's first write of its progress file, held until the test has asked for a stream:
// the piece map then exists but is not open yet.
std::atomic<bool> g_bHoldProgressFile{false}, g_bInProgressFileWrite{false}, g_bStreamAsked{false};

int HoldFirstProgressFileWrite(int nFd, uint64_t, uint32_t) {
    std::string sPath = qn::testing::PathOfFd(nFd);
    if (sPath.size() < 4 || sPath.compare(sPath.size() - 4, 4, ".cfg") != 0) return 0;
    if (!g_bHoldProgressFile.exchange(false)) return 0;
    g_bInProgressFileWrite = true;
    EXPECT_TRUE(qn::test::WaitUntil([] { return g_bStreamAsked.load(); }));
    return 0;
}

// A stream is handed out only once the session's files are open: asked for while the progress
// file is still being made, there is none yet; one asked for later reads the file.
TEST_F(SessionTest, AStreamIsHandedOutOnlyOnceTheFilesAreOpen) {
    namespace step = qn::test::http_step;
    const uint64_t kSize = 2 * kPiece;
    std::atomic<bool> bRead{false};
    m_server.addResource("/f.bin", kSize);
    // The second piece waits until the stream has read the first, so that the session is
    // still running when the stream reads.
    m_server.script("/f.bin", m_server.kAnyIndex, {step::HoldAtBodyByte(kPiece, [&] { return bRead.load(); })});
    g_bHoldProgressFile = true;
    g_bInProgressFileWrite = false;
    g_bStreamAsked = false;
    qn::testing::SetFileWriteHook(HoldFirstProgressFileWrite);
    IKDownloadSession* pSession = nullptr;
    ASSERT_EQ(m_pService->createSession(m_server.url("/f.bin").c_str(), nullptr, QN_Utf8ToWide(m_dir.path()).c_str(),
                                        L"f.bin", &pSession),
              S_OK);
    ASSERT_EQ(pSession->start(), S_OK);
    EXPECT_TRUE(qn::test::WaitUntil([] { return g_bInProgressFileWrite.load(); }));
    IInStream* pStream = nullptr;
    std::vector<uint8_t> buf(kPiece);
    uint32_t uGot = 0;
    // A stream over a piece map that is not open yet fails its reads at once (a state it asks
    // for before the map is open is none): no stream until the files are open.
    EXPECT_EQ(pSession->createStream(IID_IInStream, (void**)&pStream), E_FAIL);
    if (pStream) {
        pStream->Release();
        pStream = nullptr;
    }
    g_bStreamAsked = true;
    EXPECT_TRUE(qn::test::WaitUntil([&] { return SUCCEEDED(pSession->createStream(IID_IInStream, (void**)&pStream)); }));
    qn::testing::SetFileWriteHook(nullptr);
    if (pStream) {
        EXPECT_EQ(pStream->Read(buf.data(), kPiece, &uGot), S_OK);
        EXPECT_EQ(uGot, kPiece);
        EXPECT_EQ(qn::test::FirstResourceMismatch(0, buf.data(), uGot), -1);
        pStream->Release();
    }
    bRead = true;
    uint32_t uStatus = 0;
    EXPECT_TRUE(qn::test::WaitUntil([&] {
        pSession->getProgress(&uStatus, nullptr, nullptr, nullptr, nullptr);
        return uStatus == KDS_STATUS_SUCCEEDED || uStatus == KDS_STATUS_FAILED;
    }));
    EXPECT_EQ(uStatus, (uint32_t)KDS_STATUS_SUCCEEDED);
    bool bFinished = false;
    EXPECT_TRUE(qn::test::WaitUntil([&] { return SUCCEEDED(pSession->isFinished(&bFinished)) && bFinished; }));
    pSession->Release();
}

}  // namespace
