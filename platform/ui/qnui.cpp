// The dialog layer's windows, queue and modal loops.
#include "qnui.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "qn_process.h"
#include "qn_string.h"
#include "qnui_backend.h"
#include "qnui_headless.h"

namespace qnui {

// A font handle points at a heap copy of the LOGFONT it was made from; GetObject accepts a handle
// only while it is in the layer's font set, so a deleted handle reads as unknown.
struct HFONT__ {
    LOGFONT lf;
};

namespace {

// One entry of the layer's queue: a task when fnTask is set, otherwise a message for the window
// whose handle is uWnd.
struct QueuedItem {
    uintptr_t uWnd = 0;
    UINT uMsg = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    std::function<void()> fnTask;
};

// Length of the longest prefix of csz, at most uMax bytes, that ends at a character boundary.
size_t Utf8CutLength(const char* csz, size_t uLen, size_t uMax) {
    // Without a cut the whole length is kept; otherwise the cut steps back from uMax over
    // continuation bytes (10xxxxxx) so that it lands just before a lead byte. For example, with
    // "aé" (61 C3 A9) and uMax 2, csz[2] is A9, a continuation byte, so n becomes 1 and only "a"
    // is kept. csz[n] is read only at n < uLen.
    if (uLen <= uMax) return uLen;
    size_t n = uMax;
    while (n > 0 && ((unsigned char)csz[n] & 0xC0) == 0x80) --n;
    return n;
}

}  // namespace

// Process-wide state of the layer. Never destroyed, so that a late PostMessage from a worker
// during static destruction stays harmless.
struct WindowSystem {
    // Guards the queue, windows, dispatch count, backend, templates and fonts; the fields marked
    // for the UI thread are not taken under it.
    std::mutex mutex;
    std::condition_variable cvDispatched;
    std::deque<QueuedItem> queue;
    std::map<uintptr_t, CWnd*> windows;  // live windows by handle
    // Each Register takes the next value and moves this on.
    uintptr_t uNextHandle = 0x10000;
    // Counted by Dispatch after each item has been handled; DispatchCount and WaitForDispatchAfter
    // read it under the mutex.
    uint64_t ullDispatched = 0;
    std::shared_ptr<IBackend> pBackend;
    std::map<UINT, const DLGTEMPLATE*> templates;
    std::set<HFONT> fonts;

    // The thread running the modal loops, while one runs.
    std::atomic<std::thread::id> uiThread{std::thread::id()};
    // UI thread only.
    int nLoopDepth = 0;
    bool bQuit = false;
    std::vector<CDialog*> modalDialogs;
    HCURSOR hCursor = nullptr;

    // Allocated once and never deleted.
    static WindowSystem& Get() {
        static WindowSystem* s_p = new WindowSystem;
        return *s_p;
    }

    // The first use with no backend set installs a headless one; a later SetBackend replaces it.
    std::shared_ptr<IBackend> BackendRef() {
        std::lock_guard<std::mutex> lock(mutex);
        if (!pBackend) pBackend = std::make_shared<HeadlessBackend>();
        return pBackend;
    }
    IBackend* Backend() { return BackendRef().get(); }

    // The handle is the counter's value, so each window gets a handle no other window has had
    // while the counter runs.
    HWND Register(CWnd* pWnd) {
        std::lock_guard<std::mutex> lock(mutex);
        uintptr_t u = uNextHandle++;
        windows[u] = pWnd;
        return (HWND)u;
    }
    // Points an existing handle at another object; DDX_Control uses it to hand a placeholder's
    // handle to the caller's control.
    void Rebind(HWND hWnd, CWnd* pWnd) {
        std::lock_guard<std::mutex> lock(mutex);
        windows[(uintptr_t)hWnd] = pWnd;
    }
    void Unregister(HWND hWnd) {
        std::lock_guard<std::mutex> lock(mutex);
        windows.erase((uintptr_t)hWnd);
    }
    CWnd* Find(HWND hWnd) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = windows.find((uintptr_t)hWnd);
        return it == windows.end() ? nullptr : it->second;
    }

    // Messages for a handle that is not registered are refused (false); tasks are always queued.
    // The wake runs after the mutex is released, on the backend reference taken before it.
    bool Post(QueuedItem item) {
        // Held until the wake is done: another thread may set another backend meanwhile, and
        // the one replaced must not go while it is being woken.
        std::shared_ptr<IBackend> pB = BackendRef();
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!item.fnTask && windows.find(item.uWnd) == windows.end()) return false;
            queue.push_back(std::move(item));
        }
        pB->Wake();
        return true;
    }

    // Hands out the oldest item; false on an empty queue.
    bool Pop(QueuedItem* pItem) {
        std::lock_guard<std::mutex> lock(mutex);
        if (queue.empty()) return false;
        *pItem = std::move(queue.front());
        queue.pop_front();
        return true;
    }

    // A message is sent synchronously to its window, looked up again here: a window destroyed
    // after the post has its message dropped, yet the item still counts as dispatched. The counter
    // goes up only after the handler returns, so a waiter woken by cvDispatched sees the handler's
    // effects.
    void Dispatch(QueuedItem& item) {
        if (item.fnTask) {
            item.fnTask();
        } else if (CWnd* pWnd = Find((HWND)item.uWnd)) {
            pWnd->SendMessage(item.uMsg, item.wParam, item.lParam);
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++ullDispatched;
        }
        cvDispatched.notify_all();
    }
};

// Replaces the process's backend; a Post already holding the old one keeps it alive until its wake
// is done.
void SetBackend(std::shared_ptr<IBackend> pBackend) {
    WindowSystem& ws = WindowSystem::Get();
    std::lock_guard<std::mutex> lock(ws.mutex);
    ws.pBackend = std::move(pBackend);
}

IBackend* GetBackend() { return WindowSystem::Get().Backend(); }

// Loops nest: the first entry records the calling thread as the UI thread, and each pass checks
// quit and bDone before taking a single item, sleeping in the backend when the queue is empty. A
// quit ends every nested loop in turn, since only the outermost clears bQuit. For example, with a
// box inside a dialog, the inner loop returns false, then the outer one does too and resets the
// flag. False means the loop ended by quit.
bool RunModalLoop(const std::function<bool()>& bDone) {
    WindowSystem& ws = WindowSystem::Get();
    IBackend* pB = ws.Backend();
    if (ws.nLoopDepth++ == 0) ws.uiThread = std::this_thread::get_id();
    while (!ws.bQuit && !bDone()) {
        QueuedItem item;
        if (ws.Pop(&item)) {
            ws.Dispatch(item);
            continue;
        }
        pB->Wait();
    }
    bool bQuitted = ws.bQuit;
    --ws.nLoopDepth;
    // The outermost loop takes the quit message, as the application's own loop would.
    if (ws.nLoopDepth == 0) {
        ws.bQuit = false;
        ws.uiThread = std::thread::id();
    }
    return !bQuitted;
}

// False on every thread while no modal loop runs, since the recorded id is then the empty one.
bool IsUiThread() { return WindowSystem::Get().uiThread.load() == std::this_thread::get_id(); }

void PostTask(std::function<void()> fnTask) {
    QueuedItem item;
    item.fnTask = std::move(fnTask);
    WindowSystem::Get().Post(std::move(item));
}

// On the UI thread fn runs at once; elsewhere it is posted and the caller waits up to nTimeoutMs
// for it.
bool CallOnUiThread(const std::function<void()>& fn, int nTimeoutMs) {
    if (IsUiThread()) {
        fn();
        return true;
    }
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        bool bStarted = false;
        bool bDone = false;
        bool bAbandoned = false;
    };
    auto pState = std::make_shared<State>();
    // The task and the caller decide under the same mutex: either the task sets bStarted first, or
    // the caller sets bAbandoned first, never both.
    PostTask([pState, fn] {
        {
            // A caller that gave up has left; what fn refers to may be gone with it.
            std::lock_guard<std::mutex> lock(pState->mutex);
            if (pState->bAbandoned) return;
            pState->bStarted = true;
        }
        fn();
        {
            std::lock_guard<std::mutex> lock(pState->mutex);
            pState->bDone = true;
        }
        pState->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(pState->mutex);
    // True when fn finished within the timeout.
    if (pState->cv.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [&] { return pState->bDone; })) return true;
    // bStarted is still false, so the task has not taken the mutex yet; setting bAbandoned here
    // makes it return without calling fn.
    if (!pState->bStarted) {
        // Not started yet: it never will be, so the caller may leave now.
        pState->bAbandoned = true;
        return false;
    }
    // Already running on the UI thread: fn refers to the caller's frame (its results, its
    // predicate's captures), so the caller stays until fn has returned. Its results are whole.
    pState->cv.wait(lock, [&] { return pState->bDone; });
    return true;
}

// Take this before posting, then pass it to WaitForDispatchAfter to wait for something dispatched
// afterwards.
uint64_t DispatchCount() {
    WindowSystem& ws = WindowSystem::Get();
    std::lock_guard<std::mutex> lock(ws.mutex);
    return ws.ullDispatched;
}

// True once more items are dispatched than ullCount. For example, with a count of 5 taken before a
// post, it waits until the count is 6 or more; false when the timeout passes first.
bool WaitForDispatchAfter(uint64_t ullCount, int nTimeoutMs) {
    WindowSystem& ws = WindowSystem::Get();
    std::unique_lock<std::mutex> lock(ws.mutex);
    return ws.cvDispatched.wait_for(lock, std::chrono::milliseconds(nTimeoutMs),
                                    [&] { return ws.ullDispatched > ullCount; });
}

// A copy, innermost dialog last, since DoModal pushes on entry and removes on exit.
std::vector<CDialog*> ModalDialogs() { return WindowSystem::Get().modalDialogs; }

HCURSOR GetCursor() { return WindowSystem::Get().hCursor; }

// Keyed by the template's id, so a later template with the same id replaces the earlier one. Only
// the pointer is kept, so the template must outlive every dialog made from it.
void RegisterDialogTemplate(const DLGTEMPLATE* pTemplate) {
    WindowSystem& ws = WindowSystem::Get();
    std::lock_guard<std::mutex> lock(ws.mutex);
    ws.templates[pTemplate->nId] = pTemplate;
}

BOOL PostMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    QueuedItem item;
    item.uWnd = (uintptr_t)hWnd;
    item.uMsg = uMsg;
    item.wParam = wParam;
    item.lParam = lParam;
    // FALSE when the window is not registered.
    return WindowSystem::Get().Post(std::move(item)) ? TRUE : FALSE;
}

// Sets the flag that RunModalLoop checks, then wakes the backend so that a loop sleeping in Wait
// sees it.
void PostQuitMessage(int /*nExitCode*/) {
    WindowSystem& ws = WindowSystem::Get();
    ws.bQuit = true;
    ws.BackendRef()->Wake();
}

// ---------------------------------------------------------------------------------- fonts

CFont::~CFont() { DeleteObject(); }

// Fails when this object already holds a font. The face name is terminated at its last byte
// whatever the caller passed.
BOOL CFont::CreateFontIndirect(const LOGFONT* pLogFont) {
    if (!pLogFont || m_hFont) return FALSE;
    HFONT hFont = new HFONT__{*pLogFont};
    hFont->lf.lfFaceName[sizeof(hFont->lf.lfFaceName) - 1] = 0;
    WindowSystem& ws = WindowSystem::Get();
    std::lock_guard<std::mutex> lock(ws.mutex);
    ws.fonts.insert(hFont);
    m_hFont = hFont;
    return TRUE;
}

// Every other LOGFONT field stays zero; without a face name lfFaceName stays empty.
BOOL CFont::CreateFont(int nHeight, int nWidth, int nEscapement, int nOrientation, int nWeight, BYTE bItalic,
                       BYTE bUnderline, BYTE cStrikeOut, BYTE nCharSet, BYTE nOutPrecision, BYTE nClipPrecision,
                       BYTE nQuality, BYTE nPitchAndFamily, const char* cszFacename) {
    LOGFONT lf{};
    lf.lfHeight = nHeight;
    lf.lfWidth = nWidth;
    lf.lfEscapement = nEscapement;
    lf.lfOrientation = nOrientation;
    lf.lfWeight = nWeight;
    lf.lfItalic = bItalic;
    lf.lfUnderline = bUnderline;
    lf.lfStrikeOut = cStrikeOut;
    lf.lfCharSet = nCharSet;
    lf.lfOutPrecision = nOutPrecision;
    lf.lfClipPrecision = nClipPrecision;
    lf.lfQuality = nQuality;
    lf.lfPitchAndFamily = nPitchAndFamily;
    if (cszFacename) QN_StrCopyN(lf.lfFaceName, sizeof(lf.lfFaceName), cszFacename);
    return CreateFontIndirect(&lf);
}

int CFont::GetLogFont(LOGFONT* pLogFont) const { return GetObject(m_hFont, sizeof(LOGFONT), pLogFont); }

// The handle leaves the set before it is deleted, so GetObject refuses it from then on.
BOOL CFont::DeleteObject() {
    if (!m_hFont) return FALSE;
    WindowSystem& ws = WindowSystem::Get();
    {
        std::lock_guard<std::mutex> lock(ws.mutex);
        ws.fonts.erase(m_hFont);
    }
    delete m_hFont;
    m_hFont = nullptr;
    return TRUE;
}

// 0 on a null handle or buffer, a buffer smaller than LOGFONT, or a handle not in the set;
// otherwise it copies the font and returns its size.
int GetObject(HFONT hFont, int nSize, LOGFONT* pLogFont) {
    if (!hFont || !pLogFont || nSize < (int)sizeof(LOGFONT)) return 0;
    WindowSystem& ws = WindowSystem::Get();
    std::lock_guard<std::mutex> lock(ws.mutex);
    if (!ws.fonts.count(hFont)) return 0;
    *pLogFont = hFont->lf;
    return (int)sizeof(LOGFONT);
}

// ----------------------------------------------------------------------------------- menu

UINT CMenu::EnableMenuItem(UINT nIDEnableItem, UINT nEnable) {
    // Only the close item is kept. Its id is compared in its low 16 bits, and any other item
    // returns (UINT)-1. Only the grayed and disabled bits are stored, so an enable stores 0.
    if ((nIDEnableItem & 0xFFFF) != SC_CLOSE) return (UINT)-1;
    UINT uOld = m_uCloseState;
    m_uCloseState = nEnable & (MF_GRAYED | MF_DISABLED);
    return uOld;
}

// Answers only for the close item asked for by command, reporting it grayed whenever any disabled
// bit is kept.
BOOL CMenu::GetMenuItemInfo(UINT uItem, MENUITEMINFOA* pInfo, BOOL fByPos) const {
    if (!pInfo || fByPos || uItem != SC_CLOSE) return FALSE;
    if (pInfo->fMask & MIIM_STATE) pInfo->fState = m_uCloseState ? MFS_GRAYED : MFS_ENABLED;
    pInfo->wID = SC_CLOSE;
    return TRUE;
}

// ---------------------------------------------------------------------------------- windows

CWnd::CWnd() = default;

// Drops the handle, so posts to it are refused and queued messages to it are dropped.
CWnd::~CWnd() {
    if (m_hWnd) WindowSystem::Get().Unregister(m_hWnd);
}

CWnd* CWnd::FromHandle(HWND hWnd) { return WindowSystem::Get().Find(hWnd); }

// Setting the same text again does nothing: the set counter and the backend hear only of real
// changes.
void CWnd::SetWindowText(const char* cszText) {
    std::string strNew = cszText ? cszText : "";
    if (strNew == m_strText) return;
    m_strText = strNew;
    ++m_uTextSets;
    if (m_hWnd) GetBackend()->WindowChanged(this);
}

void CWnd::GetWindowText(CString& rString) const { rString = m_strText; }

// Copies at most nMaxCount - 1 bytes, never splitting a UTF-8 character, and always terminates.
// For example, "abc" with nMaxCount 3 gives "ab" and returns 2.
int CWnd::GetWindowText(char* szBuf, int nMaxCount) const {
    if (!szBuf || nMaxCount <= 0) return 0;
    size_t n = Utf8CutLength(m_strText.data(), m_strText.size(), (size_t)nMaxCount - 1);
    std::memcpy(szBuf, m_strText.data(), n);
    szBuf[n] = 0;
    return (int)n;
}

// Returns whether the window was disabled before the call; callers keep it so that they re-enable
// only what they disabled.
BOOL CWnd::EnableWindow(BOOL bEnable) {
    BOOL bWasDisabled = !m_bEnabled;
    bool bNew = bEnable != FALSE;
    if (bNew != m_bEnabled) {
        m_bEnabled = bNew;
        if (m_hWnd) GetBackend()->WindowChanged(this);
    }
    return bWasDisabled;
}

// Searches the dialog's current controls by id, so after DDX_Control it finds the caller's object;
// any other window has no items.
CWnd* CWnd::GetDlgItem(int nId) const {
    const CDialog* pDlg = dynamic_cast<const CDialog*>(this);
    if (!pDlg) return nullptr;
    for (CWnd* p : pDlg->Controls())
        if (p->m_nId == nId) return p;
    return nullptr;
}

// Goes through WM_SETFONT so that a WindowProc override sees the change.
void CWnd::SetFont(CFont* pFont, BOOL /*bRedraw*/) { SendMessage(WM_SETFONT, (WPARAM)(pFont ? pFont->GetSafeHandle() : nullptr), TRUE); }

CFont* CWnd::GetFont() const { return nullptr; }

BOOL CWnd::ModifyStyle(DWORD dwRemove, DWORD dwAdd, UINT /*nFlags*/) {
    DWORD dwNew = (m_dwStyle & ~dwRemove) | dwAdd;
    if (dwNew == m_dwStyle) return FALSE;
    m_dwStyle = dwNew;
    if (m_hWnd) GetBackend()->WindowChanged(this);
    return TRUE;
}

// The window's own size at the origin.
void CWnd::GetClientRect(RECT* pRect) const { *pRect = RECT{0, 0, m_rcWindow.Width(), m_rcWindow.Height()}; }

HICON CWnd::SetIcon(HICON hIcon, BOOL bBigIcon) {
    return (HICON)SendMessage(WM_SETICON, bBigIcon ? ICON_BIG : ICON_SMALL, (LPARAM)hIcon);
}

CWnd* CWnd::SetFocus() { return nullptr; }

void CWnd::Invalidate(BOOL /*bErase*/) {
    if (m_hWnd) GetBackend()->WindowChanged(this);
}

// Makes the backend draw what is pending now.
void CWnd::UpdateWindow() { GetBackend()->Flush(); }

CMenu* CWnd::GetSystemMenu(BOOL /*bRevert*/) const {
    const CDialog* pDlg = dynamic_cast<const CDialog*>(this);
    return pDlg ? pDlg->m_pSysMenu.get() : nullptr;
}

// The current message is saved and restored around the call because Default reads it: a WM_PAINT
// handler that sends WM_SETTEXT still has WM_PAINT as its current message when it later calls
// Default.
LRESULT CWnd::SendMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    UINT uSavedMsg = m_uCurMsg;
    WPARAM uSavedW = m_uCurWParam;
    LPARAM nSavedL = m_nCurLParam;
    m_uCurMsg = uMsg;
    m_uCurWParam = wParam;
    m_nCurLParam = lParam;
    LRESULT lr = WindowProc(uMsg, wParam, lParam);
    m_uCurMsg = uSavedMsg;
    m_uCurWParam = uSavedW;
    m_nCurLParam = nSavedL;
    return lr;
}

BOOL CWnd::PostMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) { return qnui::PostMessage(m_hWnd, uMsg, wParam, lParam); }

// Unhandled messages go to Default, which acts only on WM_PAINT.
LRESULT CWnd::WindowProc(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    switch (uMsg) {
    case WM_SETTEXT:
        SetWindowText((const char*)lParam);
        return TRUE;
    case WM_SETFONT:
        m_hFont = (HFONT)wParam;
        if (m_hWnd) GetBackend()->WindowChanged(this);
        return 0;
    case WM_GETFONT:
        return (LRESULT)m_hFont;
    case WM_PAINT:
        OnPaint();
        return 0;
    case WM_MOUSEMOVE:
        OnMouseMove((UINT)wParam, CPoint(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)));
        return 0;
    case WM_MOUSELEAVE:
        OnMouseLeave();
        return 0;
    case WM_LBUTTONDOWN:
        OnLButtonDown((UINT)wParam, CPoint(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)));
        return 0;
    case WM_DESTROY:
        OnDestroy();
        return 0;
    case WM_COMMAND:
        return OnCommand(wParam, lParam);
    default:
        return Default();
    }
}

void CWnd::OnPaint() { Default(); }
void CWnd::OnMouseMove(UINT, CPoint) { Default(); }
void CWnd::OnMouseLeave() { Default(); }
void CWnd::OnLButtonDown(UINT, CPoint) { Default(); }
BOOL CWnd::OnCommand(WPARAM, LPARAM) { return FALSE; }

// Only a paint of a created window falls back to the backend's default drawing.
LRESULT CWnd::Default() {
    if (m_uCurMsg == WM_PAINT && m_hWnd) GetBackend()->DefaultPaint(this);
    return 0;
}

// --------------------------------------------------------------------------------- controls

void CProgressCtrl::SetRange(short nLower, short nUpper) { SendMessage(PBM_SETRANGE, 0, MAKELPARAM((unsigned)nLower, (unsigned)nUpper)); }

// Returns the previous position.
int CProgressCtrl::SetPos(int nPos) { return (int)SendMessage(PBM_SETPOS, (WPARAM)nPos, 0); }

// Both bounds are read as signed 16-bit words, and the position is clamped into [lower, max(lower,
// upper)]. For example, with lower 10 and upper 5 the range collapses to 10. A range change alone
// does not notify the backend.
LRESULT CProgressCtrl::WindowProc(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    switch (uMsg) {
    case PBM_SETRANGE:
        m_nLower = (int)(int16_t)LOWORD((uintptr_t)lParam);
        m_nUpper = (int)(int16_t)HIWORD((uintptr_t)lParam);
        m_nPos = std::clamp(m_nPos, m_nLower, std::max(m_nLower, m_nUpper));
        return 0;
    case PBM_SETPOS: {
        int nOld = m_nPos;
        // The backend hears of the change only when the clamped position differs from the old one.
        m_nPos = std::clamp((int)wParam, m_nLower, std::max(m_nLower, m_nUpper));
        if (m_hWnd && nOld != m_nPos) GetBackend()->WindowChanged(this);
        return nOld;
    }
    case PBM_GETPOS:
        return m_nPos;
    default:
        return CWnd::WindowProc(uMsg, wParam, lParam);
    }
}

// Returns the index where the entry was put.
int CComboBox::AddString(const char* cszString) { return (int)SendMessage(CB_ADDSTRING, 0, (LPARAM)cszString); }

void CComboBox::GetLBText(int nIndex, CString& rString) const {
    rString = (nIndex >= 0 && nIndex < (int)m_Items.size()) ? m_Items[nIndex] : std::string();
}

// With CBS_SORT the entry goes after every entry that compares equal ignoring case (upper_bound),
// so equal entries keep the order they were added in. For example, with "a" and "C", adding "b"
// returns 1.
LRESULT CComboBox::WindowProc(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    switch (uMsg) {
    case CB_ADDSTRING: {
        std::string s = lParam ? (const char*)lParam : "";
        size_t uAt = m_Items.size();
        if (m_dwStyle & CBS_SORT) {
            auto it = std::upper_bound(m_Items.begin(), m_Items.end(), s, [](const std::string& a, const std::string& b) {
                return QN_StrICmp(a.c_str(), b.c_str()) < 0;
            });
            uAt = (size_t)(it - m_Items.begin());
        }
        m_Items.insert(m_Items.begin() + (ptrdiff_t)uAt, s);
        if (m_hWnd) GetBackend()->WindowChanged(this);
        return (LRESULT)uAt;
    }
    case CB_GETCOUNT:
        return (LRESULT)m_Items.size();
    default:
        return CWnd::WindowProc(uMsg, wParam, lParam);
    }
}

// Swaps the placeholder that _Create made for the control with this id for the caller's object:
// its fields, range or items, and handle move over, and the dialog's slot then points at the
// caller's object. A control that already has a handle is skipped, so a later UpdateData changes
// nothing; an id with no control does nothing.
void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl) {
    if (!pDX || !pDX->m_pDlgWnd || rControl.m_hWnd) return;
    CDialog* pDlg = pDX->m_pDlgWnd;
    for (CWnd*& pSlot : pDlg->m_Controls) {
        if (pSlot->m_nId != nIDC) continue;
        CWnd* pOld = pSlot;
        rControl.m_strClass = pOld->m_strClass;
        rControl.m_strText = pOld->m_strText;
        rControl.m_dwStyle = pOld->m_dwStyle;
        rControl.m_nId = pOld->m_nId;
        rControl.m_bEnabled = pOld->m_bEnabled;
        rControl.m_bVisible = pOld->m_bVisible;
        rControl.m_rcWindow = pOld->m_rcWindow;
        rControl.m_hFont = pOld->m_hFont;
        rControl.m_pParent = pOld->m_pParent;
        auto* pOldProgress = dynamic_cast<CProgressCtrl*>(pOld);
        auto* pNewProgress = dynamic_cast<CProgressCtrl*>(&rControl);
        if (pOldProgress && pNewProgress) {
            pNewProgress->m_nLower = pOldProgress->m_nLower;
            pNewProgress->m_nUpper = pOldProgress->m_nUpper;
            pNewProgress->m_nPos = pOldProgress->m_nPos;
        }
        auto* pOldCombo = dynamic_cast<CComboBox*>(pOld);
        auto* pNewCombo = dynamic_cast<CComboBox*>(&rControl);
        if (pOldCombo && pNewCombo) pNewCombo->m_Items = pOldCombo->m_Items;
        rControl.m_hWnd = pOld->m_hWnd;
        // The placeholder stays owned by the dialog but without a handle, so _Destroy's control
        // loop never reaches it.
        pOld->m_hWnd = nullptr;
        WindowSystem::Get().Rebind(rControl.m_hWnd, &rControl);
        pSlot = &rControl;
        // Runs after the rebinding, so that messages it sends reach the new object.
        rControl.PreSubclassWindow();
        GetBackend()->WindowChanged(&rControl);
        return;
    }
}

// ---------------------------------------------------------------------------------- dialogs

CDialog::CDialog(UINT nIDTemplate, CWnd* pParentWnd) : m_pParentWnd(pParentWnd), m_nIDTemplate(nIDTemplate) {}

CDialog::~CDialog() {
    if (m_hWnd) _Destroy();
}

// False when no template has this dialog's id. Dialog units become pixels through the backend's
// base units: x * baseX / 4 and y * baseY / 8. With base units 8 and 16, a template 200 by 100
// wide becomes 400 by 200 pixels.
bool CDialog::_Create() {
    WindowSystem& ws = WindowSystem::Get();
    const DLGTEMPLATE* pT = nullptr;
    {
        std::lock_guard<std::mutex> lock(ws.mutex);
        auto it = ws.templates.find(m_nIDTemplate);
        if (it != ws.templates.end()) pT = it->second;
    }
    if (!pT) return false;
    IBackend* pB = ws.Backend();
    const int nBx = pB->BaseUnitX(), nBy = pB->BaseUnitY();
    auto px = [&](int x) { return (LONG)(x * nBx / 4); };
    auto py = [&](int y) { return (LONG)(y * nBy / 8); };

    m_strClass = "#32770";
    m_strText = pT->cszCaption ? pT->cszCaption : "";
    m_dwStyle = pT->dwStyle;
    m_nId = 0;
    m_bEnabled = true;
    m_rcWindow = CRect(0, 0, px(pT->cx), py(pT->cy));
    m_bEndRequested = false;
    m_nModalResult = -1;
    if (m_dwStyle & WS_SYSMENU) m_pSysMenu = std::make_unique<CMenu>();
    // The +36 rounds to the nearest pixel: 9 points gives (864 + 36) / 72 = 12, so a height of
    // -12.
    if (pT->cszFaceName) {
        // Points at 96 dots per inch, as a negative character height.
        m_DialogFont.CreateFont(-(pT->nPointSize * 96 + 36) / 72, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0,
                                0, 0, pT->cszFaceName);
        m_hFont = m_DialogFont.GetSafeHandle();
    }
    m_hWnd = ws.Register(this);

    m_OwnedControls.clear();
    m_Controls.clear();
    // Classes other than progress bar, combo box and button become static controls. Every control
    // is a child, starts enabled unless WS_DISABLED is set, and shares the dialog's font handle.
    for (size_t i = 0; i < pT->nItems; ++i) {
        const DLGITEMTEMPLATE& it = pT->pItems[i];
        std::string strClass = it.cszClass ? it.cszClass : "STATIC";
        std::unique_ptr<CWnd> p;
        if (strClass == "msctls_progress32")
            p = std::make_unique<CProgressCtrl>();
        else if (strClass == "COMBOBOX")
            p = std::make_unique<CComboBox>();
        else if (strClass == "BUTTON")
            p = std::make_unique<CButton>();
        else
            p = std::make_unique<CStatic>();
        p->m_strClass = strClass;
        p->m_strText = it.cszText ? it.cszText : "";
        p->m_dwStyle = it.dwStyle | WS_CHILD;
        p->m_nId = it.nId;
        p->m_bEnabled = !(it.dwStyle & WS_DISABLED);
        // The right and bottom edges are the converted origin plus the converted size, each
        // rounded on its own.
        p->m_rcWindow = CRect(px(it.x), py(it.y), px(it.x) + px(it.cx), py(it.y) + py(it.cy));
        p->m_hFont = m_hFont;
        p->m_pParent = this;
        p->m_hWnd = ws.Register(p.get());
        m_Controls.push_back(p.get());
        m_OwnedControls.push_back(std::move(p));
    }
    // The backend hears of the dialog only after every control is registered, then of each control
    // in template order.
    pB->WindowCreated(this);
    for (CWnd* p : m_Controls) pB->WindowCreated(p);
    return true;
}

// Controls already without a handle are skipped. The dialog's own font is deleted only after the
// controls that share its handle are gone.
void CDialog::_Destroy() {
    WindowSystem& ws = WindowSystem::Get();
    IBackend* pB = ws.Backend();
    // The dialog hears of its end first, then its controls, as Windows sends WM_DESTROY.
    SendMessage(WM_DESTROY);
    for (CWnd* p : m_Controls) {
        if (!p->m_hWnd) continue;
        p->SendMessage(WM_DESTROY);
        pB->WindowDestroyed(p);
        ws.Unregister(p->m_hWnd);
        p->m_hWnd = nullptr;
    }
    pB->WindowDestroyed(this);
    ws.Unregister(m_hWnd);
    m_hWnd = nullptr;
    m_Controls.clear();
    // This deletes the placeholders and any unswapped controls; objects that DDX_Control bound
    // belong to the caller and are only left without a handle.
    m_OwnedControls.clear();
    m_DialogFont.DeleteObject();
    m_hFont = nullptr;
    m_pSysMenu.reset();
}

// -1 when the dialog already exists or has no template. The owner is disabled for the dialog's
// life, and WM_INITDIALOG runs before the backend shows the dialog. The loop runs until EndDialog.
// The result is -1 when a quit ended the loop before any EndDialog, and the window is destroyed
// before DoModal returns.
intptr_t CDialog::DoModal() {
    WindowSystem& ws = WindowSystem::Get();
    if (m_hWnd || !_Create()) return -1;
    IBackend* pB = ws.Backend();
    CWnd* pOwner = m_pParentWnd;
    BOOL bOwnerWasDisabled = pOwner ? pOwner->EnableWindow(FALSE) : FALSE;
    ws.modalDialogs.push_back(this);
    m_bInModal = true;
    SendMessage(WM_INITDIALOG);
    pB->DialogShown(this, true);
    bool bNotQuit = RunModalLoop([this] { return m_bEndRequested; });
    pB->DialogShown(this, false);
    m_bInModal = false;
    ws.modalDialogs.erase(std::remove(ws.modalDialogs.begin(), ws.modalDialogs.end(), this), ws.modalDialogs.end());
    // Re-enables only an owner this call disabled and that still has a window.
    if (pOwner && !bOwnerWasDisabled && pOwner->m_hWnd) pOwner->EnableWindow(TRUE);
    int nResult = (bNotQuit || m_bEndRequested) ? m_nModalResult : -1;
    _Destroy();
    return nResult;
}

// The wake makes a sleeping modal loop check m_bEndRequested again.
void CDialog::EndDialog(int nResult) {
    m_nModalResult = nResult;
    m_bEndRequested = true;
    GetBackend()->Wake();
}

// Always TRUE: the exchange has no way to fail.
BOOL CDialog::UpdateData(BOOL bSaveAndValidate) {
    CDataExchange dx(this, bSaveAndValidate);
    DoDataExchange(&dx);
    return TRUE;
}

BOOL CDialog::OnInitDialog() {
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK() {
    UpdateData(TRUE);
    EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

// Button ids are read as signed 16-bit values. WM_CLOSE turns into a click on IDCANCEL, and the
// close box is honoured only while the system menu's close item is enabled.
LRESULT CDialog::WindowProc(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    switch (uMsg) {
    case WM_INITDIALOG:
        return OnInitDialog();
    case WM_COMMAND:
        if (HIWORD(wParam) == BN_CLICKED) {
            int nId = (int)(int16_t)LOWORD(wParam);
            if (nId == IDOK) {
                OnOK();
                return 0;
            }
            if (nId == IDCANCEL) {
                OnCancel();
                return 0;
            }
        }
        return CWnd::WindowProc(uMsg, wParam, lParam);
    case WM_CLOSE:
        return SendMessage(WM_COMMAND, MAKEWPARAM((unsigned)IDCANCEL, BN_CLICKED), 0);
    case WM_SYSCOMMAND:
        if ((wParam & 0xFFF0) == SC_CLOSE) {
            // The close box of a dialog whose close item is grayed does nothing.
            if (m_pSysMenu && m_pSysMenu->CloseState() != MF_ENABLED) return 0;
            return SendMessage(WM_CLOSE);
        }
        // Every other system command is ignored.
        return 0;
    case WM_SETICON:
    case WM_QUERYDRAGICON:
        return 0;
    default:
        return CWnd::WindowProc(uMsg, wParam, lParam);
    }
}

// ------------------------------------------------------------------------------ application

namespace {
// The command line is kept here so that a CWinApp made before or after AfxSetCommandLine ends up
// with the same values.
CWinApp* g_pApp = nullptr;
int g_nArgc = 0;
char** g_ppArgv = nullptr;
}  // namespace

// The latest application object becomes the one AfxGetApp returns.
CWinApp::CWinApp() {
    g_pApp = this;
    __argc = g_nArgc;
    __argv = g_ppArgv;
}

CWinApp::~CWinApp() {
    if (g_pApp == this) g_pApp = nullptr;
}

CWinApp* AfxGetApp() { return g_pApp; }

int AfxGetArgc() { return g_nArgc; }

char** AfxGetArgv() { return g_ppArgv; }

void AfxSetCommandLine(int argc, char** argv) {
    g_nArgc = argc;
    g_ppArgv = argv;
    if (g_pApp) {
        g_pApp->__argc = argc;
        g_pApp->__argv = argv;
    }
}

// ------------------------------------------------------------------------- boxes and shell

int MessageBoxA(HWND hWnd, const char* cszText, const char* cszCaption, UINT uType) {
    // The owner stays disabled while the backend shows the box. It is re-enabled only when it was
    // enabled before and its handle still names the same object, since it may have been destroyed
    // during the box.
    CWnd* pOwner = CWnd::FromHandle(hWnd);
    BOOL bWasDisabled = pOwner ? pOwner->EnableWindow(FALSE) : FALSE;
    int nResult = GetBackend()->MessageBox(hWnd, cszText ? cszText : "", cszCaption ? cszCaption : "", uType);
    if (pOwner && !bWasDisabled && CWnd::FromHandle(hWnd) == pOwner) pOwner->EnableWindow(TRUE);
    return nResult;
}

// The returned item is the chosen folder's text in a new[] array, to be freed with CoTaskMemFree.
// The display name is the last component: the search starts one byte before the end so that a
// final separator is not taken as the cut. For example, "/home/a/dl" gives "dl". It is copied into
// at most 260 bytes.
LPITEMIDLIST SHBrowseForFolderA(BROWSEINFOA* pInfo) {
    if (!pInfo) return nullptr;
    CWnd* pOwner = CWnd::FromHandle(pInfo->hwndOwner);
    BOOL bWasDisabled = pOwner ? pOwner->EnableWindow(FALSE) : FALSE;
    std::string strFolder;
    bool bChosen = GetBackend()->BrowseForFolder(pInfo->hwndOwner, pInfo->lpszTitle ? pInfo->lpszTitle : "", &strFolder);
    if (pOwner && !bWasDisabled && CWnd::FromHandle(pInfo->hwndOwner) == pOwner) pOwner->EnableWindow(TRUE);
    if (!bChosen) return nullptr;
    // The item list is the folder's text on the heap.
    char* psz = new char[strFolder.size() + 1];
    std::memcpy(psz, strFolder.c_str(), strFolder.size() + 1);
    if (pInfo->pszDisplayName) {
        size_t uSlash = strFolder.find_last_of("/\\", strFolder.size() > 1 ? strFolder.size() - 2 : 0);
        std::string strName = uSlash == std::string::npos ? strFolder : strFolder.substr(uSlash + 1);
        QN_StrCopyN(pInfo->pszDisplayName, 260, strName.c_str());
    }
    return (LPITEMIDLIST)psz;
}

// Rejects an empty path or one of 260 bytes or more, leaving an empty string.
BOOL SHGetPathFromIDListA(LPCITEMIDLIST pidl, char* szPath) {
    if (!pidl || !szPath) return FALSE;
    const char* csz = (const char*)pidl;
    size_t uLen = std::strlen(csz);
    if (uLen == 0 || uLen >= 260) {
        szPath[0] = 0;
        return FALSE;
    }
    std::memcpy(szPath, csz, uLen + 1);
    return TRUE;
}

// delete[] matches the new[] in SHBrowseForFolderA.
void CoTaskMemFree(void* pv) { delete[] (char*)pv; }

// Only the arrow and hand ids are known; their id is their handle, and any other name gives
// nullptr.
HCURSOR LoadCursor(void* /*hInstance*/, const char* cszCursorName) {
    uintptr_t u = (uintptr_t)cszCursorName;
    if (u != QNUI_CURSOR_ARROW && u != QNUI_CURSOR_HAND) return nullptr;
    return (HCURSOR)u;
}

// The backend hears only of real changes; the previous cursor is returned.
HCURSOR SetCursor(HCURSOR hCursor) {
    WindowSystem& ws = WindowSystem::Get();
    HCURSOR hOld = ws.hCursor;
    ws.hCursor = hCursor;
    if (hOld != hCursor) ws.Backend()->CursorChanged(hCursor);
    return hOld;
}

intptr_t ShellExecuteA(HWND /*hWnd*/, const char* cszOperation, const char* cszFile, const char* /*cszParameters*/,
                       const char* /*cszDirectory*/, int /*nShowCmd*/) {
    // 33 is the smallest success value; 2 is "file not found".
    return QN_ShellOpen(cszOperation, cszFile) ? 33 : 2;
}

// The name's value serves as the handle.
HICON LoadIcon(void* /*hInstance*/, const char* cszIconName) { return (HICON)(uintptr_t)cszIconName; }

// ---------------------------------------------------------------------------------- drawing

CDC::CDC(CWnd* pWnd, bool bPaint) : m_pWnd(pWnd), m_bPaint(bPaint) {}

// The selected font is only remembered; TextOut and GetTextExtent read it each time.
CFont* CDC::SelectObject(CFont* pFont) {
    CFont* pOld = m_pFont;
    m_pFont = pFont;
    return pOld;
}

int CDC::SetBkMode(int nBkMode) {
    int nOld = m_nBkMode;
    m_nBkMode = nBkMode;
    return nOld;
}

COLORREF CDC::SetTextColor(COLORREF crColor) {
    COLORREF crOld = m_crText;
    m_crText = crColor;
    return crOld;
}

BOOL CDC::TextOut(int x, int y, const CString& str) { return TextOut(x, y, str.data(), (int)str.size()); }

// Exactly nCount bytes are drawn. Without a selected font, or with one whose handle is unknown,
// the backend gets null and uses its own font.
BOOL CDC::TextOut(int x, int y, const char* csz, int nCount) {
    if (!m_pWnd || !csz || nCount < 0) return FALSE;
    LOGFONT lf{};
    bool bFont = m_pFont && m_pFont->GetLogFont(&lf);
    GetBackend()->DrawText(m_pWnd, bFont ? &lf : nullptr, m_crText, m_nBkMode, x, y, std::string(csz, (size_t)nCount));
    return TRUE;
}

CSize CDC::GetTextExtent(const CString& str) const { return GetTextExtent(str.data(), (int)str.size()); }

// An empty size for a null string or a negative count; the font follows the same rule as TextOut.
CSize CDC::GetTextExtent(const char* csz, int nCount) const {
    if (!csz || nCount < 0) return CSize();
    LOGFONT lf{};
    bool bFont = m_pFont && m_pFont->GetLogFont(&lf);
    SIZE s = GetBackend()->MeasureText(bFont ? &lf : nullptr, csz, nCount);
    return CSize(s.cx, s.cy);
}

// FALSE only for a null DC or result pointer; a bad string still returns TRUE with an empty size.
BOOL GetTextExtentPoint32A(CDC* pDC, const char* csz, int nCount, SIZE* pSize) {
    if (!pDC || !pSize) return FALSE;
    CSize s = pDC->GetTextExtent(csz, nCount);
    *pSize = s;
    return TRUE;
}

}  // namespace qnui
