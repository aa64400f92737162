/*
 * Keeps one callback holder behind a spin lock and puts off freeing a replaced holder while calls
 * are running. begin_call counts a running call and returns the current holder. end_call uncounts
 * it, and the last call to end frees every holder retired in the meantime. install swaps in the
 * new holder and retires the old one onto that list if calls are running.
 */
#include "block_pool.hpp"

#include <core/detail/callback_slot.hpp>

#include <thread>
#include <utility>

namespace orq::libs::core::detail {

namespace {

class spin_lock {
public:
    explicit spin_lock(std::atomic_flag& _flag) noexcept : m_flag(_flag) {
        while (m_flag.test_and_set(std::memory_order_acquire)) {
            std::this_thread::yield();
        }
    }
    ~spin_lock() { m_flag.clear(std::memory_order_release); }
    spin_lock(const spin_lock&) = delete;
    spin_lock& operator=(const spin_lock&) = delete;

private:
    std::atomic_flag& m_flag;
};

void destroy(callback_slot::holder* _list) noexcept {
    while (_list != nullptr) {
        delete std::exchange(_list, _list->m_next);
    }
}

}  // namespace

void* callback_slot::holder::operator new(std::size_t _size) {
    return block_pool::allocate(_size);
}

void callback_slot::holder::operator delete(void* _block, std::size_t _size) noexcept {
    block_pool::deallocate(_block, _size);
}

callback_slot::~callback_slot() {
    delete m_callback;
    destroy(m_retired);
}

void callback_slot::install(holder* _holder) noexcept {
    holder* replaced = _holder;
    {
        const spin_lock lock(m_lock);
        std::swap(m_callback, replaced);
        // With no call running, nothing can still use the old holder, so it is deleted right away
        // after the lock.
        if (replaced != nullptr && m_running > 0) {
            replaced->m_next = m_retired;
            m_retired = std::exchange(replaced, nullptr);
        }
    }
    // After the lock: its captures may do anything when destroyed.
    delete replaced;
}

callback_slot::holder* callback_slot::begin_call() noexcept {
    const spin_lock lock(m_lock);
    if (m_callback != nullptr) {
        // Only a non-null holder is counted, so end_call goes only with a non-null result.
        ++m_running;
    }
    return m_callback;
}

void callback_slot::end_call() noexcept {
    holder* retired = nullptr;
    {
        const spin_lock lock(m_lock);
        if (--m_running == 0) {
            retired = std::exchange(m_retired, nullptr);
        }
    }
    destroy(retired);
}

}  // namespace orq::libs::core::detail
