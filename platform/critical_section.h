#pragma once
// Win32 critical sections: recursive, owned by the thread that entered them. CCritSec and
// CAutoLock are the base-class library's wrappers.

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/com_base.h"

struct CRITICAL_SECTION {
    std::recursive_mutex mutex;
    std::atomic<std::thread::id> owner{};
    LONG recursion = 0;            // touched only by the owner
    std::atomic<LONG> waiters{0};  // threads blocked in EnterCriticalSection
};

void InitializeCriticalSection(CRITICAL_SECTION* section);
void DeleteCriticalSection(CRITICAL_SECTION* section);
void EnterCriticalSection(CRITICAL_SECTION* section);
BOOL TryEnterCriticalSection(CRITICAL_SECTION* section);
void LeaveCriticalSection(CRITICAL_SECTION* section);

class CCritSec {
  public:
    CCritSec() { InitializeCriticalSection(&m_CritSec); }
    ~CCritSec() { DeleteCriticalSection(&m_CritSec); }
    CCritSec(const CCritSec&) = delete;
    CCritSec& operator=(const CCritSec&) = delete;

    void Lock() { EnterCriticalSection(&m_CritSec); }
    void Unlock() { LeaveCriticalSection(&m_CritSec); }
    // True when the calling thread holds the section.
    bool IsOwnedByCurrentThread() const {
        return m_CritSec.owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }
    // Threads waiting to enter, for tests that must know another thread is held here.
    LONG WaiterCount() const { return m_CritSec.waiters.load(std::memory_order_acquire); }

  private:
    CRITICAL_SECTION m_CritSec;
};

class CAutoLock {
  public:
    explicit CAutoLock(CCritSec* lock) : m_pLock(lock) { m_pLock->Lock(); }
    ~CAutoLock() { m_pLock->Unlock(); }
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;

  private:
    CCritSec* m_pLock;
};

inline bool CritCheckIn(const CCritSec* lock) {
    return lock->IsOwnedByCurrentThread();
}
