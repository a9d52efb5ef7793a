/*
 * Serves read-only IInStream access to a file that is still downloading, blocking each read until
 * the pieces under it are marked downloaded in the PieceMap and then copying their bytes from the
 * DataFile. init must succeed first; it stores the file size, the piece size and the map's current
 * file version. Read moves the map's priority window with windowFor, then for each piece waits in
 * ensurePieceDownloaded, copies, and rechecks the version with checkFileVersion. Read and Seek
 * share the position, while the abort callback may be installed from another thread.
 */
#include "KDownloadingReadonlyStream.h"

#include "KSessionLog.h"
#include "qn_platform.h"

namespace {
constexpr uint32_t kPollMilliseconds = 20;
constexpr uint32_t kReadAheadMin = 0x40000;
constexpr uint32_t kReadAheadMax = 0x100000;
// Only a read whose size lies within kReadAheadMin..kReadAheadMax asks for this larger window;
// other sizes ask for just the bytes they read.
constexpr uint64_t kReadAhead = 0x400000;
}  // namespace

KDownloadingReadonlyStream::KDownloadingReadonlyStream() = default;

KDownloadingReadonlyStream::~KDownloadingReadonlyStream() {
    if (m_pDataFile) m_pDataFile->Release();
    if (m_pPieceMap) m_pPieceMap->Release();
}

HRESULT KDownloadingReadonlyStream::QueryInterface(REFIID riid, void** ppvObject) {
    if (!ppvObject) return E_INVALIDARG;
    *ppvObject = nullptr;
    if (riid != IID_IInStream) return E_NOINTERFACE;
    AddRef();
    *ppvObject = static_cast<IInStream*>(this);
    return S_OK;
}

uint32_t KDownloadingReadonlyStream::AddRef() { return m_uRef.fetch_add(1, std::memory_order_relaxed) + 1; }

uint32_t KDownloadingReadonlyStream::Release() {
    uint32_t uRef = m_uRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (uRef == 0) delete this;
    return uRef;
}

HRESULT KDownloadingReadonlyStream::init(DataFile* pDataFile, PieceMap* pPieceMap) {
    // A second init is refused, and so is a zero piece size, because windowFor and Read divide by
    // it.
    if (!pDataFile || !pPieceMap || m_pDataFile) return E_FAIL;
    if (pDataFile->pieceSize() == 0) return E_FAIL;
    pDataFile->AddRef();
    pPieceMap->AddRef();
    m_pDataFile = pDataFile;
    m_pPieceMap = pPieceMap;
    m_ullFileSize = pDataFile->fileSize();
    m_uPieceSize = pDataFile->pieceSize();
    m_uFileVersion = pPieceMap->fileVersion();
    return S_OK;
}

HRESULT KDownloadingReadonlyStream::checkFileVersion() {
    uint32_t uVersion = m_pPieceMap->fileVersion();
    if (uVersion == m_uFileVersion) return S_OK;
    // Once bytes have been handed out, a version change is fatal; before that, the new version is
    // adopted and the caller reads again under it.
    if (m_bHandedOut) return KSTREAM_E_FILE_CHANGED;
    m_uFileVersion = uVersion;
    return S_FALSE;
}

HRESULT KDownloadingReadonlyStream::SetAbortCallback(KStreamAbortCallback pfnCallback, void* pvContext) {
    m_pvAbortContext.store(pvContext, std::memory_order_relaxed);
    m_pfnAbort.store(pfnCallback, std::memory_order_release);
    return S_OK;
}

void KDownloadingReadonlyStream::windowFor(uint64_t ullPosition, uint32_t uSize, uint64_t ullFileSize,
                                           uint32_t uPieceSize, uint32_t* puFirst, uint32_t* puLast) {
    uint64_t ullEnd = ullPosition + uSize;
    // Example: position 0, read 0x40000 bytes, piece 0x10000, large file: the end becomes
    // 0x400000, so the window is pieces [0, 64).
    if (uSize >= kReadAheadMin && uSize <= kReadAheadMax) ullEnd = ullPosition + kReadAhead;
    if (ullEnd > ullFileSize) ullEnd = ullFileSize;
    uint64_t ullFirst = ullPosition / uPieceSize;
    uint64_t ullLast = ullEnd / uPieceSize;
    // A read inside one piece gives an empty range: position 100, size 10, piece 0x10000 gives
    // first 0 and last 0, widened to [0, 1).
    if (ullFirst >= ullLast) ullLast = ullFirst + 1;
    *puFirst = ullFirst > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)ullFirst;
    *puLast = ullLast > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)ullLast;
}

HRESULT KDownloadingReadonlyStream::ensurePieceDownloaded(uint32_t uPiece) {
    for (;;) {
        KStreamAbortCallback pfnAbort = m_pfnAbort.load(std::memory_order_acquire);
        // The abort callback is checked on every poll pass, so a reader stuck waiting can leave
        // with E_ABORT.
        if (pfnAbort && pfnAbort(m_pvAbortContext.load(std::memory_order_relaxed))) return E_ABORT;
        // Taken before the state, so that a piece found complete is of this version or later.
        if (checkFileVersion() == KSTREAM_E_FILE_CHANGED) return KSTREAM_E_FILE_CHANGED;
        uint32_t uState = 0;
        if (!m_pPieceMap->getState(uPiece, &uState, nullptr)) return E_FAIL;
        if (uState >= KPIECE_DOWNLOADED) return S_OK;
        // The session is over and the piece is not there: it will never come.
        if (m_pPieceMap->isEnded()) return E_FAIL;
        // Completion is found by polling every kPollMilliseconds, not by a signal.
        QN_Sleep(kPollMilliseconds);
    }
}

HRESULT KDownloadingReadonlyStream::Read(void* pvData, uint32_t uSize, uint32_t* puProcessedSize) {
    HRESULT hr = S_OK;
    uint32_t uDone = 0;
    KSessionLog(KLOG_CATEGORY_STREAM_READ, KLOG_LEVEL_DEBUG, "try to read %u bytes", uSize);
    if (puProcessedSize) *puProcessedSize = 0;
    // A null buffer is accepted only for a zero-byte read.
    if (uSize && !pvData) return E_INVALIDARG;
    if (!m_pDataFile) return E_FAIL;
    hr = checkFileVersion();
    if (FAILED(hr)) {
        KSessionLog(KLOG_CATEGORY_STREAM_READ, KLOG_LEVEL_ERROR,
                    "the file was taken again under another version after this stream handed out bytes");
        return hr;
    }
    // checkFileVersion's S_FALSE, a version adopted before any byte was handed out, is not
    // returned to the caller.
    hr = S_OK;
    if (uSize) {
        uint32_t uFirst = 0, uLast = 0;
        windowFor(m_ullPosition, uSize, m_ullFileSize, m_uPieceSize, &uFirst, &uLast);
        // Zero-byte reads leave the session's window where it is.
        m_pPieceMap->setWindow(uFirst, uLast);
    }
    // A read that reaches the end of the file returns what there was, with S_OK.
    while (uDone < uSize && m_ullPosition < m_ullFileSize) {
        uint32_t uPiece = (uint32_t)(m_ullPosition / m_uPieceSize);
        uint32_t uOffset = (uint32_t)(m_ullPosition % m_uPieceSize);
        hr = ensurePieceDownloaded(uPiece);
        if (FAILED(hr)) break;
        uint32_t uWant = m_uPieceSize - uOffset;
        // Example: piece 0x10000, offset 0xFFF0, 0x100 bytes wanted: only 0x10 are copied here,
        // and the next pass reads piece uPiece + 1.
        if (uWant > uSize - uDone) uWant = uSize - uDone;
        // uWant goes in as the count asked for and comes back as the count copied; zero counts as
        // failure so the loop cannot spin without advancing.
        if (!m_pDataFile->readPiece(uPiece, uOffset, (uint8_t*)pvData + uDone, &uWant) || uWant == 0) {
            hr = E_FAIL;
            break;
        }
        // A restart may have freed the piece and let the next version's bytes in while they
        // were copied: they count only when the version is still the stream's. The data file's
        // lock orders the copy after any write it saw, and every such write after the version
        // moved on. A stream that has handed out nothing yet copies them again under the new one.
        HRESULT hrVersion = checkFileVersion();
        // The position is not advanced, so the same bytes are waited for and copied again under
        // the adopted version.
        if (hrVersion == S_FALSE) continue;
        if (FAILED(hrVersion)) {
            KSessionLog(KLOG_CATEGORY_STREAM_READ, KLOG_LEVEL_ERROR,
                        "the file was taken again under another version while this stream read it");
            hr = hrVersion;
            break;
        }
        m_bHandedOut = true;
        uDone += uWant;
        m_ullPosition += uWant;
    }
    // The count already copied is reported even when hr is a failure, so callers see partial
    // reads.
    if (puProcessedSize) *puProcessedSize = uDone;
    KSessionLog(KLOG_CATEGORY_STREAM_READ, KLOG_LEVEL_DEBUG, "actually read %u bytes", uDone);
    return hr;
}

HRESULT KDownloadingReadonlyStream::Seek(int64_t llOffset, uint32_t uSeekOrigin, uint64_t* pullNewPosition) {
    // A 128-bit sum keeps base plus offset from overflowing before it is clamped into [0, file
    // size].
    __int128 base = 0;
    switch (uSeekOrigin) {
        case KSTREAM_SEEK_SET: base = 0; break;
        case KSTREAM_SEEK_CUR: base = (__int128)m_ullPosition; break;
        case KSTREAM_SEEK_END: base = (__int128)m_ullFileSize; break;
        default:
            KSessionLog(KLOG_CATEGORY_STREAM_SEEK, KLOG_LEVEL_ERROR, "unknown seekOrigin %u", uSeekOrigin);
            return E_FAIL;
    }
    __int128 target = base + llOffset;
    if (target < 0) target = 0;
    // Example: on a 100-byte file, SEEK_END with -10 gives 90, and +5 is clamped to 100; negative
    // targets become 0 rather than failing.
    if (target > (__int128)m_ullFileSize) target = (__int128)m_ullFileSize;
    m_ullPosition = (uint64_t)target;
    if (pullNewPosition) *pullNewPosition = m_ullPosition;
    KSessionLog(KLOG_CATEGORY_STREAM_SEEK, KLOG_LEVEL_DEBUG, "offset=%lld, seekOrigin=%u, newPosition=%lld",
                (long long)llOffset, uSeekOrigin, (long long)m_ullPosition);
    return S_OK;
}
