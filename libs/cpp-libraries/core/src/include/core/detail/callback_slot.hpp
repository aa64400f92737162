#pragma once

// Not for users: what the async_operation_handle template needs of its
// callback's bookkeeping. Everything but the declarations is in the library.

#include <atomic>
#include <cstddef>

namespace orq::libs::core::detail {

// The callback installed in a handle, and the replaced ones that still run.
// Installing and calling are safe from any thread, also at once: a callback
// replaced while it runs (by itself, or from another thread) is destroyed
// once every call in progress has returned.
class callback_slot {
public:
    // One installed callback; the handle derives its own, which holds the
    // function. Its memory comes from the library's pool of small
    // per-operation objects.
    struct holder {
        holder() = default;
        virtual ~holder() = default;
        holder(const holder&) = delete;
        holder& operator=(const holder&) = delete;

        static void* operator new(std::size_t _size);
        static void operator delete(void* _block, std::size_t _size) noexcept;

        // Next in the list of replaced callbacks that wait for calls to end.
        holder* m_next = nullptr;
    };

    // One call of the installed callback, if any: it stays alive while the
    // call exists, also when the callback replaces itself or throws.
    class call {
    public:
        explicit call(callback_slot& _slot) noexcept : m_slot(_slot), m_holder(_slot.begin_call()) {}
        ~call() {
            if (m_holder != nullptr) {
                m_slot.end_call();
            }
        }
        call(const call&) = delete;
        call& operator=(const call&) = delete;

        // Null when no callback is installed.
        holder* get() const noexcept { return m_holder; }

    private:
        callback_slot& m_slot;
        holder* m_holder;
    };

    callback_slot() = default;
    ~callback_slot();
    callback_slot(const callback_slot&) = delete;
    callback_slot& operator=(const callback_slot&) = delete;

    // Installs _holder (null: none) and takes it over. The callback it
    // replaces is destroyed at once, outside the slot's lock, unless a call
    // is in progress.
    void install(holder* _holder) noexcept;

private:
    // The installed holder counted as running, or null (then not counted).
    holder* begin_call() noexcept;
    // Destroys the replaced holders once the last call has returned.
    void end_call() noexcept;

    // Guards the pointers and the count of calls: held only to swap or read
    // a pointer, so a spin is enough, and far cheaper than a mutex on the
    // path of every result.
    std::atomic_flag m_lock = ATOMIC_FLAG_INIT;
    holder* m_callback = nullptr;
    // Replaced while calls were in progress: destroyed when the last ends.
    holder* m_retired = nullptr;
    int m_running = 0;
};

}  // namespace orq::libs::core::detail
