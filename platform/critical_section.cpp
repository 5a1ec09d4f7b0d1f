#include "platform/critical_section.h"

void InitializeCriticalSection(CRITICAL_SECTION* section) {
    section->owner.store(std::thread::id{}, std::memory_order_relaxed);
    section->recursion = 0;
}

void DeleteCriticalSection(CRITICAL_SECTION*) {}

void EnterCriticalSection(CRITICAL_SECTION* section) {
    if (!section->mutex.try_lock()) {
        section->waiters.fetch_add(1, std::memory_order_acq_rel);
        section->mutex.lock();
        section->waiters.fetch_sub(1, std::memory_order_acq_rel);
    }
    if (section->recursion++ == 0) {
        section->owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
}

BOOL TryEnterCriticalSection(CRITICAL_SECTION* section) {
    if (!section->mutex.try_lock()) {
        return FALSE;
    }
    if (section->recursion++ == 0) {
        section->owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    return TRUE;
}

void LeaveCriticalSection(CRITICAL_SECTION* section) {
    if (--section->recursion == 0) {
        section->owner.store(std::thread::id{}, std::memory_order_relaxed);
    }
    section->mutex.unlock();
}
