#pragma once

#include <core/detail/callback_slot.hpp>

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace orq::libs::core {

namespace detail {
// Stands in for the argument-less callback type when the handle has no result
// types of its own, where that type would be the same as `callback`.
struct no_void_callback {
    no_void_callback() = delete;
};
}  // namespace detail

// A shared handle of an operation whose result arrives later, possibly on
// another thread, and is delivered to the installed callback on the thread of
// the event loop the handle is bound to. Dropping the last pointer to the
// handle drops the results that arrive afterwards.
template <typename... Result>
class async_operation_handle {
public:
    using ptr = std::shared_ptr<async_operation_handle<Result...>>;
    using callback = std::function<void(Result...)>;
    using void_callback = std::function<void()>;

    virtual ~async_operation_handle() = default;
    async_operation_handle() = default;
    async_operation_handle(const async_operation_handle&) = delete;
    async_operation_handle& operator=(const async_operation_handle&) = delete;

    // True once a result has been handed to the loop; false again after restart().
    virtual bool is_complete() const = 0;
    // Runs the operation again.
    virtual void restart() = 0;

    // Receives each result, on the loop's thread. Results delivered while no
    // callback is installed are dropped. Safe from any thread, also while a
    // result is being delivered; a result that reaches the loop before the
    // installation goes to the callback installed before it (or is dropped).
    void set_callback(callback _callback) { install(std::move(_callback)); }

    // Called with no arguments for each result; the result is discarded. An
    // empty function installs no callback.
    void set_callback(std::conditional_t<sizeof...(Result) == 0, detail::no_void_callback, void_callback> _callback) {
        if (!_callback) {
            install(callback());
            return;
        }
        install(callback([callback = std::move(_callback)](Result...) { callback(); }));
    }

protected:
    // Hands one result to the installed callback, if any, on the loop's
    // thread; the caller keeps the handle alive meanwhile. The callback keeps
    // its own state from one result to the next. One that is replaced while
    // it runs (by itself, or from another thread) is destroyed once every
    // call in progress has returned.
    void call_callback(Result... _result) {
        const detail::callback_slot::call running(m_slot);
        if (running.get() != nullptr) {
            static_cast<holder*>(running.get())->m_function(std::forward<Result>(_result)...);
        }
    }

    // Drops the installed callback, as installing an empty one does.
    void drop_callback() { install(callback()); }

private:
    struct holder final : detail::callback_slot::holder {
        explicit holder(callback&& _function) : m_function(std::move(_function)) {}

        callback m_function;
    };

    void install(callback&& _callback) { m_slot.install(_callback ? new holder(std::move(_callback)) : nullptr); }

    detail::callback_slot m_slot;
};

}  // namespace orq::libs::core
