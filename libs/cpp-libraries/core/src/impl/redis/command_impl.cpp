#include "command_impl.hpp"

#include <core/impl/block_pool.hpp>
#include <core/source_location.hpp>

#include <core/exception.hpp>

#include <atomic>
#include <cstdlib>
#include <new>
#include <utility>

namespace orq::libs::core::redis {

namespace {

using ::orq::libs::core::detail::pool_allocated;

// What a command whose connection has gone gets instead of its reply.
reply nil_reply() {
    auto* nil = static_cast<redisReply*>(std::calloc(1, sizeof(redisReply)));
    if (nil == nullptr) {
        throw std::bad_alloc();
    }
    nil->type = REDIS_REPLY_NIL;
    return reply(nil);
}
using ::orq::libs::core::detail::pool_allocator;

// The handle of one asynchronous run of a command. Each run queues the
// command's protocol text on the connection; the reply is handed to the
// callback on the loop, provided the handle's users still hold it.
//
// The handle counts its own references: one for all the users' shared
// pointers together, and one for each run whose reply is still to come.
// When the users let go, the callback goes at once (and with it the replies
// that arrive afterwards); the rest of the handle goes with the last
// reference. This costs no weak pointer, and no atomic operation on the
// shared pointer's counts, per reply.
class command_handle final : public async_operation_handle<reply>, public pool_allocated {
public:
    static std::shared_ptr<command_handle> create(events_loop& _events_loop,
                                                  std::shared_ptr<command_impl::data> _data) {
        std::shared_ptr<command_handle> result(new command_handle(_events_loop, std::move(_data)), users_gone(),
                                               pool_allocator<command_handle>());
        // Nobody else sees the handle yet: the first run's reference is
        // counted without an atomic increment.
        result->m_references.store(2, std::memory_order_relaxed);
        result->start();
        return result;
    }

    void restart() override {
        m_references.fetch_add(1, std::memory_order_relaxed);
        start();
    }

    bool is_complete() const override { return m_completed.load(std::memory_order_acquire); }

private:
    command_handle(events_loop& _events_loop, std::shared_ptr<command_impl::data> _data)
        : m_events_loop(_events_loop), m_data(std::move(_data)) {}

    // The deleter of the users' shared pointers.
    struct users_gone {
        void operator()(command_handle* _handle) const noexcept {
            _handle->drop_callback();
            _handle->release();
        }
    };

    void release() noexcept {
        if (m_references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete this;
        }
    }

    // One counted reference, given back when it goes.
    class reference {
    public:
        explicit reference(command_handle& _handle) noexcept : m_handle(&_handle) {}
        reference(reference&& _other) noexcept : m_handle(std::exchange(_other.m_handle, nullptr)) {}
        reference(const reference&) = delete;
        reference& operator=(const reference&) = delete;
        reference& operator=(reference&&) = delete;
        ~reference() {
            if (m_handle != nullptr) {
                m_handle->release();
            }
        }
        command_handle* operator->() const noexcept { return m_handle; }

    private:
        command_handle* m_handle;
    };

    // Queues the command with its current arguments, for a run whose
    // reference is already counted; the handle counts as not complete until
    // its next reply. Once the context has gone, the reply is a NIL on a
    // later turn of the loop.
    void start() {
        reference run(*this);
        m_completed.store(false, std::memory_order_release);
        async_context* const async = m_data->m_link->m_async;
        if (async == nullptr) {
            receiver(std::move(run)).deliver(nil_reply());
            return;
        }
        const std::string& text = m_data->text(async->scratch());
        const std::vector<std::string>& words = m_data->m_words;
        const boost::string_view name = words.empty() ? boost::string_view() : boost::string_view(words[0]);
        async->run_formatted(text, words.size(), name, std::make_unique<receiver>(std::move(run)));
    }

    // Delivers one reply on a later turn of the loop. Its memory (the queued
    // operation) comes from the pool.
    struct delivery {
        using allocator_type = pool_allocator<void>;

        allocator_type get_allocator() const noexcept { return allocator_type(); }

        void operator()() { m_handle->call_callback(std::move(m_reply)); }

        reference m_handle;
        reply m_reply;
    };

    // Holds the run's reference until its reply has been handed over.
    class receiver final : public async_context::pending, public pool_allocated {
    public:
        explicit receiver(reference&& _handle) : m_handle(std::move(_handle)) {}

        void deliver(reply _reply) override {
            // Complete before the delivery can run, so that a callback that
            // looks at is_complete() sees the reply as returned.
            m_handle->m_completed.store(true, std::memory_order_release);
            // The reply travels inside the posted function itself.
            events_loop& loop = m_handle->m_events_loop;
            loop.post(delivery{std::move(m_handle), std::move(_reply)}, source_location());
        }

        void deliver_now(reply _reply) override {
            m_handle->m_completed.store(true, std::memory_order_release);
            m_handle->call_callback(std::move(_reply));
        }

    private:
        reference m_handle;
    };

    events_loop& m_events_loop;
    std::atomic_int m_references{1};
    std::atomic_bool m_completed{false};
    std::shared_ptr<command_impl::data> m_data;
};

}  // namespace

const std::string& command_impl::data::text(std::string& _scratch) {
    if (m_formatted_valid) {
        return m_formatted;
    }
    if (!m_words.empty()) {
        refuse_subscription(m_words[0]);
    }
    if (!m_ran) {
        m_ran = true;
        format_command(m_words, _scratch);
        return _scratch;
    }
    // Run again: worth keeping.
    format_command(m_words, m_formatted);
    m_formatted_valid = true;
    return m_formatted;
}

command_impl::command_impl(events_loop& _events_loop, std::shared_ptr<link> _link)
    : m_events_loop(_events_loop), m_data(std::allocate_shared<data>(pool_allocator<data>())) {
    m_data->m_link = std::move(_link);
}

void command_impl::reserve(std::size_t _arguments) {
    m_data->m_words.reserve(_arguments);
}

command& command_impl::add_argument(std::string _argument) {
    m_data->m_words.emplace_back(std::move(_argument));
    m_data->m_formatted_valid = false;
    return *this;
}

reply command_impl::execute() {
    sync_context* const sync = m_data->m_link->m_sync;
    if (sync == nullptr) {
        const std::string name = m_data->m_words.empty() ? std::string() : m_data->m_words[0];
        throw exception("Command: " + name + ", error: the context is gone", ORQ_SOURCE_LOCATION);
    }
    // Pointers and lengths as hiredis takes them; the words themselves are
    // not copied.
    const std::vector<std::string>& words = m_data->m_words;
    std::vector<const char*> argv(words.size());
    std::vector<std::size_t> argv_len(words.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
        argv[i] = words[i].data();
        argv_len[i] = words[i].size();
    }
    return sync->run_command(argv, argv_len);
}

async_operation_handle<reply>::ptr command_impl::execute_async() {
    return command_handle::create(m_events_loop, m_data);
}

}  // namespace orq::libs::core::redis
