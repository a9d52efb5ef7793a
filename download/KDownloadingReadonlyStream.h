// A read-only stream over a file that is still downloading: a read waits until the pieces
// under it are complete, and a read of an archive reader's typical size moves the session's
// priority window to the next 4 MiB. A stream is of one file version: once it has handed out
// bytes, a restart of the session under another version (PieceMap::fileVersion) fails its
// reads with KSTREAM_E_FILE_CHANGED.
#pragma once

#include <atomic>
#include <cstdint>

#include "DataFile.h"
#include "IKDownloadSession.h"
#include "PieceMap.h"

// Returns true when the reader should give up waiting.
using KStreamAbortCallback = bool (*)(void* pvContext);

class KDownloadingReadonlyStream : public IInStream {
public:
    KDownloadingReadonlyStream();

    HRESULT QueryInterface(REFIID riid, void** ppvObject) override;
    uint32_t AddRef() override;
    uint32_t Release() override;
    HRESULT Read(void* pvData, uint32_t uSize, uint32_t* puProcessedSize) override;
    HRESULT Seek(int64_t llOffset, uint32_t uSeekOrigin, uint64_t* pullNewPosition) override;
    virtual HRESULT SetAbortCallback(KStreamAbortCallback pfnCallback, void* pvContext);

    // Takes a reference to both objects. A new stream has a count of 0.
    HRESULT init(DataFile* pDataFile, PieceMap* pPieceMap);
    HRESULT ensurePieceDownloaded(uint32_t uPiece);

    // The window a read of uSize bytes at ullPosition asks for, [*puFirst, *puLast).
    static void windowFor(uint64_t ullPosition, uint32_t uSize, uint64_t ullFileSize, uint32_t uPieceSize,
                          uint32_t* puFirst, uint32_t* puLast);

private:
    virtual ~KDownloadingReadonlyStream();
    // S_OK while the map's file version is the stream's; once it has moved on,
    // KSTREAM_E_FILE_CHANGED when the stream has handed out bytes, else S_FALSE after taking
    // the new version as the stream's.
    HRESULT checkFileVersion();

    std::atomic<uint32_t> m_uRef{0};
    DataFile* m_pDataFile = nullptr;
    PieceMap* m_pPieceMap = nullptr;
    uint64_t m_ullFileSize = 0;
    uint32_t m_uPieceSize = 0;
    uint64_t m_ullPosition = 0;
    // The file version of the bytes handed out, and whether any were (the reading thread's).
    uint32_t m_uFileVersion = 0;
    bool m_bHandedOut = false;
    std::atomic<KStreamAbortCallback> m_pfnAbort{nullptr};
    std::atomic<void*> m_pvAbortContext{nullptr};
};
