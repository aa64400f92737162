#pragma once

#include "async_context.hpp"
#include "sync_context.hpp"

#include <core/events_loop.hpp>
#include <core/impl/block_pool.hpp>
#include <core/logger.hpp>
#include <core/redis/command.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace orq::libs::core::redis {

// Commands are often made for one request and dropped again: their memory
// comes from the pool of such objects.
class command_impl final : public command, public ::orq::libs::core::detail::pool_allocated {
public:
    // The connections of the context, or nulls once the context has gone.
    struct link {
        async_context* m_async;
        sync_context* m_sync;
    };

    // The words, shared by the command and the handles of its runs.
    struct data {
        std::shared_ptr<link> m_link;
        std::vector<std::string> m_words;
        // The words in the protocol's form, kept from the second
        // asynchronous run on (until the words change) and reused by the
        // runs that follow. Most commands run once: their first run formats
        // into the connection's scratch text instead, and keeps nothing.
        std::string m_formatted;
        bool m_formatted_valid = false;
        bool m_ran = false;

        // The protocol text for a run now (in m_formatted or in _scratch);
        // a subscription or MONITOR is refused instead.
        const std::string& text(std::string& _scratch);
    };

    command_impl(events_loop& _events_loop, std::shared_ptr<link> _link);

    // Room for this many arguments in all, so that adding them allocates once.
    void reserve(std::size_t _arguments);

    command& add_argument(std::string _argument) override;
    reply execute() override;
    async_operation_handle<reply>::ptr execute_async() override;

private:
    events_loop& m_events_loop;
    std::shared_ptr<data> m_data;
};

}  // namespace orq::libs::core::redis
