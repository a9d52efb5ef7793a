// The headless backend and its driver.
#include "qnui_headless.h"

#include <chrono>

namespace qnui {

namespace {

// Counts UTF-8 code points by counting every byte that is not a continuation byte (10xxxxxx). For
// example, the two bytes of "é" (C3 A9) count as 1, because A9 & 0xC0 is 0x80.
int CodePoints(const char* csz, int nCount) {
    int n = 0;
    for (int i = 0; i < nCount; ++i)
        if (((unsigned char)csz[i] & 0xC0) != 0x80) ++n;
    return n;
}

// Returns nullptr when hDlg no longer maps to a window. The id kDialog stands for the dialog
// itself, and any other id is looked up among its children.
CWnd* FindControl(HWND hDlg, int nId) {
    CWnd* pDlg = CWnd::FromHandle(hDlg);
    if (!pDlg) return nullptr;
    if (nId == HeadlessBackend::kDialog) return pDlg;
    return pDlg->GetDlgItem(nId);
}

// A window the user can reach: shown, enabled, in a dialog that runs and is enabled.
bool Reachable(CWnd* pWnd) {
    if (!pWnd || !pWnd->IsWindowVisible() || !pWnd->IsWindowEnabled()) return false;
    // A window without a parent is its own top. Only the direct parent is examined, so a control
    // counts as reachable through the dialog that directly holds it.
    CWnd* pTop = pWnd->GetParent() ? pWnd->GetParent() : pWnd;
    auto* pDlg = dynamic_cast<CDialog*>(pTop);
    // A dialog that is disabled, such as one whose message box is showing, makes all of its
    // controls unreachable even when they are enabled themselves.
    return pDlg && pDlg->IsModalRunning() && pDlg->IsWindowEnabled();
}

}  // namespace

// Shares ownership with the process backend, so the caller can keep driving the same instance that
// the dialog layer uses.
std::shared_ptr<HeadlessBackend> UseHeadlessBackend() {
    auto p = std::make_shared<HeadlessBackend>();
    SetBackend(p);
    return p;
}

void HeadlessBackend::Wake() {
    {
        std::lock_guard<std::mutex> lock(m_Wake);
        // The flag is set under the lock before notifying. A Wait that has not started waiting yet
        // still sees it and returns at once.
        m_bWoken = true;
    }
    m_cvWake.notify_all();
}

void HeadlessBackend::Wait() {
    // In slices: the modal loop looks at its end condition and the queue again after each, so a
    // loop never waits for ever on a wake that went to another backend or never came.
    std::unique_lock<std::mutex> lock(m_Wake);
    m_cvWake.wait_for(lock, std::chrono::milliseconds(kWaitSliceMs), [this] { return m_bWoken; });
    // Cleared whether the wait was woken or timed out, so a Wake consumed here does not cut short
    // the next Wait.
    m_bWoken = false;
}

// The handler is copied under the lock and called outside it. It may therefore call members that
// take m_Mutex, such as Failures, without deadlocking.
void HeadlessBackend::_Fail(const std::string& strWhat) {
    std::function<void(const std::string&)> fn;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Failures.push_back(strWhat);
        fn = m_fnFailure;
    }
    if (fn) fn(strWhat);
}

// Publishes the box as open for _WaitForHeld on a driver thread. It then spins a nested modal loop
// on the UI thread until the task posted by _Release sets bAnswered. It returns false when a quit
// message ended the loop, and then pAnswer is left unchanged.
bool HeadlessBackend::_RunHeld(Held* pHeld, const BoxRecord& record, Answer* pAnswer) {
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        pHeld->bOpen = true;
        pHeld->bAnswered = false;
        pHeld->record = record;
    }
    m_cvHeld.notify_all();
    bool bAnswered = RunModalLoop([this, pHeld] {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return pHeld->bAnswered;
    });
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Cleared only after the loop ends, so a _Release that comes later finds the box closed and
    // returns false.
    pHeld->bOpen = false;
    if (bAnswered) *pAnswer = pHeld->answer;
    return bAnswered;
}

// Every call is recorded in m_Boxes first. The call then consumes the oldest queued answer, so
// answers pair with boxes in the order the boxes appear.
int HeadlessBackend::MessageBox(HWND hOwner, const char* cszText, const char* cszCaption, UINT uType) {
    BoxRecord record{cszText, cszCaption, uType, hOwner};
    Answer answer;
    bool bHave = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Boxes.push_back(record);
        if (!m_BoxAnswers.empty()) {
            answer = m_BoxAnswers.front();
            m_BoxAnswers.pop_front();
            bHave = true;
        }
    }
    // The low four bits are the button type. MB_OK refuses with IDOK, since that is its only
    // button; any other type, such as MB_YESNO, refuses with IDCANCEL.
    const int nRefusal = (uType & 0xF) == MB_OK ? IDOK : IDCANCEL;
    if (!bHave) {
        // A box with no queued answer counts as a failure but stays recorded in m_Boxes.
        _Fail("unexpected message box: " + record.strText);
        return nRefusal;
    }
    // A held answer keeps the box open until ReleaseBox. The released answer then overwrites the
    // queued one, so its nResult is what is returned.
    if (answer.bHold && !_RunHeld(&m_HeldBox, record, &answer)) return nRefusal;
    return answer.nResult;
}

// Uses the same queue and hold scheme as MessageBox, with its own queues. The title is recorded as
// the text, with an empty caption and type 0.
bool HeadlessBackend::BrowseForFolder(HWND hOwner, const char* cszTitle, std::string* pFolder) {
    BoxRecord record{cszTitle, "", 0, hOwner};
    Answer answer;
    bool bHave = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Folders.push_back(record);
        if (!m_FolderAnswers.empty()) {
            answer = m_FolderAnswers.front();
            m_FolderAnswers.pop_front();
            bHave = true;
        }
    }
    if (!bHave) {
        _Fail("unexpected folder browser: " + record.strText);
        return false;
    }
    if (answer.bHold && !_RunHeld(&m_HeldFolder, record, &answer)) return false;
    // An answer without a folder stands for the user cancelling.
    if (!answer.strFolder) return false;
    *pFolder = *answer.strFolder;
    return true;
}

SIZE HeadlessBackend::MeasureText(const LOGFONT* /*pFont*/, const char* csz, int nCount) {
    // The font is ignored. The width is code points times kCharWidth, so "ab" measures 2 *
    // kCharWidth, and every string is one kLineHeight high.
    return SIZE{CodePoints(csz, nCount) * kCharWidth, kLineHeight};
}

void HeadlessBackend::DrawText(CWnd* pWnd, const LOGFONT* pFont, COLORREF crText, int nBkMode, int x, int y,
                               const std::string& strText) {
    // Nothing is drawn. The call is recorded per window handle so that Paint can return it, and
    // the font is reduced to whether one was given, its underline and its weight.
    DrawOp op;
    op.strText = strText;
    op.x = x;
    op.y = y;
    op.crText = crText;
    op.nBkMode = nBkMode;
    op.bHasFont = pFont != nullptr;
    op.bUnderline = pFont && pFont->lfUnderline;
    op.nWeight = pFont ? pFont->lfWeight : 0;
    m_Drawn[(uintptr_t)pWnd->GetSafeHwnd()].push_back(op);
}

// Drops the ops recorded for the window, so m_Drawn keeps nothing for windows that are gone.
void HeadlessBackend::WindowDestroyed(CWnd* pWnd) { m_Drawn.erase((uintptr_t)pWnd->GetSafeHwnd()); }

// -------------------------------------------------------------------------------- the driver

bool HeadlessBackend::OnUi(const std::function<void()>& fn, int nTimeoutMs) { return CallOnUiThread(fn, nTimeoutMs); }

bool HeadlessBackend::WaitUntil(const std::function<bool()>& pred, int nTimeoutMs) {
    // Evaluates pred on the UI thread again and again until it holds or the deadline passes. Each
    // check gets only the time that is left.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    for (;;) {
        bool bHolds = false;
        int nLeft = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (nLeft <= 0) return false;
        // Taken before pred runs, so anything the UI thread handles after the check ends the short
        // wait below.
        uint64_t ullSeen = DispatchCount();
        // Gives up when the UI thread does not start the check within the time left.
        if (!OnUi([&] { bHolds = pred(); }, nLeft)) return false;
        if (bHolds) return true;
        // Wait for the UI thread to handle something more; values that workers change without
        // posting are looked at again after a short while.
        WaitForDispatchAfter(ullSeen + 1, 20);
    }
}

// Searches from the innermost running dialog outwards and returns the handle of the first one with
// the template. It returns nullptr on timeout, which is why the result of WaitUntil is not needed.
HWND HeadlessBackend::WaitForDialog(UINT nTemplateId, int nTimeoutMs) {
    HWND hFound = nullptr;
    WaitUntil(
        [&] {
            std::vector<CDialog*> dialogs = ModalDialogs();
            for (auto it = dialogs.rbegin(); it != dialogs.rend(); ++it)
                if ((*it)->TemplateId() == nTemplateId) {
                    hFound = (*it)->GetSafeHwnd();
                    return true;
                }
            return false;
        },
        nTimeoutMs);
    return hFound;
}

// True as soon as no running modal dialog has the template, which includes a template that was
// never shown.
bool HeadlessBackend::WaitForDialogEnd(UINT nTemplateId, int nTimeoutMs) {
    return WaitUntil(
        [&] {
            for (CDialog* p : ModalDialogs())
                if (p->TemplateId() == nTemplateId) return false;
            return true;
        },
        nTimeoutMs);
}

// Picks the target and acts on it in one task on the UI thread. The caller waits only until the
// target is picked, not until the act ends, so an act that opens a nested modal dialog does not
// block the driver. State is shared because the task can outlive this call.
bool HeadlessBackend::_Deliver(const std::function<CWnd*()>& fnTarget, const std::function<void(CWnd*)>& fnAct) {
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        bool bChecked = false;
        bool bTaken = false;
    };
    auto pState = std::make_shared<State>();
    PostTask([pState, fnTarget, fnAct] {
        CWnd* pTarget = fnTarget();
        {
            std::lock_guard<std::mutex> lock(pState->mutex);
            // Signalled before fnAct runs, for the reason given above.
            pState->bChecked = true;
            pState->bTaken = pTarget != nullptr;
        }
        pState->cv.notify_all();
        if (pTarget) fnAct(pTarget);
    });
    std::unique_lock<std::mutex> lock(pState->mutex);
    // On timeout the input is reported as a failure, but the task stays queued and may still act
    // later.
    if (!pState->cv.wait_for(lock, std::chrono::milliseconds(kTimeoutMs), [&] { return pState->bChecked; })) {
        lock.unlock();
        _Fail("the UI thread did not take an input");
        return false;
    }
    return pState->bTaken;
}

// Takes only BUTTON children that are not the dialog itself and not group boxes, and that are
// reachable. The dialog gets BN_CLICKED with the button's handle as lParam.
bool HeadlessBackend::Click(HWND hDlg, int nId) {
    return _Deliver(
        [=]() -> CWnd* {
            CWnd* p = FindControl(hDlg, nId);
            if (!p || p == CWnd::FromHandle(hDlg) || p->ClassName() != "BUTTON") return nullptr;
            if ((p->GetStyle() & 0xF) == BS_GROUPBOX || !Reachable(p)) return nullptr;
            return p;
        },
        [=](CWnd* p) {
            if (CWnd* pDlg = CWnd::FromHandle(hDlg))
                pDlg->SendMessage(WM_COMMAND, MAKEWPARAM((unsigned)nId, BN_CLICKED), (LPARAM)p->GetSafeHwnd());
        });
}

// Sends IDCANCEL to the dialog as the Esc key would, whether or not the dialog has a cancel
// button.
bool HeadlessBackend::Escape(HWND hDlg) {
    return _Deliver([=]() -> CWnd* { CWnd* p = CWnd::FromHandle(hDlg); return Reachable(p) ? p : nullptr; },
                    [](CWnd* p) { p->SendMessage(WM_COMMAND, MAKEWPARAM((unsigned)IDCANCEL, BN_CLICKED), 0); });
}

// Sends the system close command, as the title-bar close does.
bool HeadlessBackend::CloseBox(HWND hDlg) {
    return _Deliver([=]() -> CWnd* { CWnd* p = CWnd::FromHandle(hDlg); return Reachable(p) ? p : nullptr; },
                    [](CWnd* p) { p->SendMessage(WM_SYSCOMMAND, SC_CLOSE, 0); });
}

// The default button is the first BUTTON with BS_DEFPUSHBUTTON in Controls() order. Failing that
// it is the IDOK item, and failing that the dialog itself. A default button that is disabled
// refuses the input.
bool HeadlessBackend::Enter(HWND hDlg) {
    return _Deliver(
        [=]() -> CWnd* {
            auto* pDlg = dynamic_cast<CDialog*>(CWnd::FromHandle(hDlg));
            if (!Reachable(pDlg)) return nullptr;
            CWnd* pDefault = nullptr;
            for (CWnd* p : pDlg->Controls())
                if (p->ClassName() == "BUTTON" && (p->GetStyle() & 0xF) == BS_DEFPUSHBUTTON) {
                    pDefault = p;
                    break;
                }
            if (!pDefault) pDefault = pDlg->GetDlgItem(IDOK);
            if (pDefault && !pDefault->IsWindowEnabled()) return nullptr;
            return pDefault ? pDefault : pDlg;
        },
        [=](CWnd* p) {
            // When the target is the dialog itself, which has no parent, IDOK is sent; otherwise
            // the control's own id is sent.
            int nId = p->GetParent() ? p->GetDlgCtrlID() : IDOK;
            if (CWnd* pDlg = CWnd::FromHandle(hDlg))
                pDlg->SendMessage(WM_COMMAND, MAKEWPARAM((unsigned)nId, BN_CLICKED), 0);
        });
}

namespace {
CWnd* MouseTarget(HWND hDlg, int nId) {
    CWnd* p = FindControl(hDlg, nId);
    if (!Reachable(p)) return nullptr;
    // A static control takes mouse input only when it has SS_NOTIFY.
    if (p->ClassName() == "STATIC" && !(p->GetStyle() & SS_NOTIFY)) return nullptr;
    return p;
}
}  // namespace

bool HeadlessBackend::MouseMove(HWND hDlg, int nId, int x, int y) {
    // x goes in the low word of lParam and y in the high word.
    return _Deliver([=] { return MouseTarget(hDlg, nId); },
                    [=](CWnd* p) { p->SendMessage(WM_MOUSEMOVE, 0, MAKELPARAM((unsigned)x, (unsigned)y)); });
}

bool HeadlessBackend::MouseLeave(HWND hDlg, int nId) {
    return _Deliver([=] { return MouseTarget(hDlg, nId); }, [](CWnd* p) { p->SendMessage(WM_MOUSELEAVE); });
}

bool HeadlessBackend::LButtonDown(HWND hDlg, int nId, int x, int y) {
    return _Deliver([=] { return MouseTarget(hDlg, nId); },
                    [=](CWnd* p) { p->SendMessage(WM_LBUTTONDOWN, 0, MAKELPARAM((unsigned)x, (unsigned)y)); });
}

// Replaces the whole text in one SetWindowText rather than typing it key by key.
bool HeadlessBackend::TypeText(HWND hDlg, int nId, const std::string& strText) {
    return _Deliver([=]() -> CWnd* { CWnd* p = FindControl(hDlg, nId); return Reachable(p) ? p : nullptr; },
                    [=](CWnd* p) { p->SetWindowText(strText.c_str()); });
}

std::string HeadlessBackend::Text(HWND hDlg, int nId) {
    // Like the readers below, gives its empty default when the control is missing or the UI thread
    // does not run the read in time.
    std::string s;
    OnUi([&] {
        if (CWnd* p = FindControl(hDlg, nId)) p->GetWindowText(s);
    });
    return s;
}

bool HeadlessBackend::Exists(HWND hDlg, int nId) {
    bool b = false;
    OnUi([&] { b = FindControl(hDlg, nId) != nullptr; });
    return b;
}

bool HeadlessBackend::Enabled(HWND hDlg, int nId) {
    bool b = false;
    OnUi([&] {
        if (CWnd* p = FindControl(hDlg, nId)) b = p->IsWindowEnabled();
    });
    return b;
}

int HeadlessBackend::Progress(HWND hDlg, int nId) {
    // Stays -1 when the control is missing or is not a progress control.
    int n = -1;
    OnUi([&] {
        if (auto* p = dynamic_cast<CProgressCtrl*>(FindControl(hDlg, nId))) n = p->GetPos();
    });
    return n;
}

uint32_t HeadlessBackend::TextSets(HWND hDlg, int nId) {
    uint32_t u = 0;
    OnUi([&] {
        if (CWnd* p = FindControl(hDlg, nId)) u = p->TextSetCount();
    });
    return u;
}

DWORD HeadlessBackend::Style(HWND hDlg, int nId) {
    DWORD dw = 0;
    OnUi([&] {
        if (CWnd* p = FindControl(hDlg, nId)) dw = p->GetStyle();
    });
    return dw;
}

RECT HeadlessBackend::Rect(HWND hDlg, int nId) {
    RECT rc{0, 0, 0, 0};
    OnUi([&] {
        if (CWnd* p = FindControl(hDlg, nId)) p->GetWindowRect(&rc);
    });
    return rc;
}

std::vector<std::string> HeadlessBackend::ComboItems(HWND hDlg, int nId) {
    std::vector<std::string> items;
    OnUi([&] {
        if (auto* p = dynamic_cast<CComboBox*>(FindControl(hDlg, nId)))
            for (int i = 0; i < p->GetCount(); ++i) {
                CString s;
                p->GetLBText(i, s);
                items.push_back(s);
            }
    });
    return items;
}

int HeadlessBackend::SysCloseState(HWND hDlg) {
    // Stays -1 when there is no window or it has no system menu.
    int n = -1;
    OnUi([&] {
        if (CWnd* p = CWnd::FromHandle(hDlg))
            if (CMenu* pMenu = p->GetSystemMenu(FALSE)) n = (int)pMenu->CloseState();
    });
    return n;
}

HCURSOR HeadlessBackend::Cursor() {
    HCURSOR h = nullptr;
    OnUi([&] { h = GetCursor(); });
    return h;
}

// Clears the window's recorded ops and sends WM_PAINT directly, so the result holds only what this
// paint drew. m_Drawn is touched only on the UI thread.
std::vector<DrawOp> HeadlessBackend::Paint(HWND hDlg, int nId) {
    std::vector<DrawOp> ops;
    OnUi([&] {
        CWnd* p = FindControl(hDlg, nId);
        if (!p) return;
        m_Drawn.erase((uintptr_t)p->GetSafeHwnd());
        p->SendMessage(WM_PAINT);
        ops = m_Drawn[(uintptr_t)p->GetSafeHwnd()];
    });
    return ops;
}

// Queues the answer for the next message box in order. With bHold the box stays open until
// ReleaseBox.
void HeadlessBackend::AnswerMessageBox(int nResult, bool bHold) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_BoxAnswers.push_back(Answer{nResult, std::nullopt, bHold});
}

// A nullopt folder makes the browser return false, as a cancel does.
void HeadlessBackend::AnswerFolder(std::optional<std::string> strFolder, bool bHold) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_FolderAnswers.push_back(Answer{0, std::move(strFolder), bHold});
}

// Wakes when _RunHeld opens a box that is still unanswered and returns that box's record. It
// returns nullopt on timeout.
std::optional<BoxRecord> HeadlessBackend::_WaitForHeld(Held* pHeld, int nTimeoutMs) {
    std::unique_lock<std::mutex> lock(m_Mutex);
    if (!m_cvHeld.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [&] { return pHeld->bOpen && !pHeld->bAnswered; }))
        return std::nullopt;
    return pHeld->record;
}

std::optional<BoxRecord> HeadlessBackend::WaitForHeldBox(int nTimeoutMs) { return _WaitForHeld(&m_HeldBox, nTimeoutMs); }

std::optional<BoxRecord> HeadlessBackend::WaitForHeldFolder(int nTimeoutMs) {
    return _WaitForHeld(&m_HeldFolder, nTimeoutMs);
}

// Refuses when no box is open or the box already has its answer.
bool HeadlessBackend::_Release(Held* pHeld, const Answer& answer) {
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (!pHeld->bOpen || pHeld->bAnswered) return false;
    }
    // The answer is given on the UI thread, where the box's loop looks for it.
    PostTask([this, pHeld, answer] {
        std::lock_guard<std::mutex> lock(m_Mutex);
        pHeld->answer = answer;
        pHeld->bAnswered = true;
    });
    return true;
}

// nResult becomes what the held MessageBox returns.
bool HeadlessBackend::ReleaseBox(int nResult) { return _Release(&m_HeldBox, Answer{nResult, std::nullopt, false}); }

bool HeadlessBackend::ReleaseFolder(std::optional<std::string> strFolder) {
    return _Release(&m_HeldFolder, Answer{0, std::move(strFolder), false});
}

std::vector<BoxRecord> HeadlessBackend::Boxes() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Boxes;
}

std::vector<BoxRecord> HeadlessBackend::Folders() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Folders;
}

std::vector<std::string> HeadlessBackend::Failures() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Failures;
}

// Counts answers of both kinds that have not been consumed yet.
size_t HeadlessBackend::PendingAnswers() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_BoxAnswers.size() + m_FolderAnswers.size();
}

// The handler runs on whatever thread reports the failure, outside the lock.
void HeadlessBackend::SetFailureHandler(std::function<void(const std::string&)> fn) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_fnFailure = std::move(fn);
}

void HeadlessBackend::Reset() {
    // Clears queues and records only; the held boxes, the failure handler and the drawn ops are
    // kept.
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_BoxAnswers.clear();
    m_FolderAnswers.clear();
    m_Boxes.clear();
    m_Folders.clear();
    m_Failures.clear();
}

}  // namespace qnui
