#pragma once

#include "headers.hpp"
#include "request_url.hpp"
#include "shared_curl_data.hpp"

#include <core/async_operation_handle_impl.hpp>
#include <core/events_loop.hpp>
#include <core/http/client.hpp>
#include <core/logger.hpp>

#include <boost/asio/thread_pool.hpp>
#include <boost/optional.hpp>

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace orq::libs::core::http {

namespace detail {

// One easy handle of a client, with the buffer its transfer errors are
// written to. The options that are the same for every transfer of the client
// are set once, when the handle first serves; each transfer sets the others.
struct easy_handle {
    easy_handle();
    ~easy_handle();
    easy_handle(const easy_handle&) = delete;
    easy_handle& operator=(const easy_handle&) = delete;

    // Null if libcurl could not make one.
    CURL* const curl;
    bool configured = false;
    char error_details[CURL_ERROR_SIZE] = {};
};

// Idle easy handles of one client, for all its transfers. A transfer takes
// one and gives it back with its options and its connections, so the next
// transfer on that handle, on whichever thread, sets only what differs and
// reuses the connections. There are never more handles than transfers that
// ran at the same time.
class easy_handles {
public:
    easy_handles() = default;
    easy_handles(const easy_handles&) = delete;
    easy_handles& operator=(const easy_handles&) = delete;

    // An idle handle, or a new one (whose curl may be null).
    std::unique_ptr<easy_handle> acquire();
    // Keeps the handle for the next transfer.
    void release(std::unique_ptr<easy_handle> _handle) noexcept;

private:
    std::mutex m_mutex;
    std::vector<std::unique_ptr<easy_handle>> m_idle;
};

// Results of finished transfers on their way to the loop. Workers add them
// here, and one posted turn of the loop hands over all that have come by
// then: results that finish while the loop is busy cost a lock each, not a
// scheduler operation and a wake-up of the loop each. A result goes to its
// handle's callback if the handle still exists when its turn comes.
class finished_transfers : public std::enable_shared_from_this<finished_transfers> {
public:
    using handle_impl = async_operation_handle_impl<result>;

    explicit finished_transfers(events_loop& _loop) : m_loop(_loop) {}

    // Any thread. Marks the handle complete. Running out of memory throws
    // std::bad_alloc, and the result is dropped.
    void add(handle_impl& _handle, result&& _result);

private:
    struct finished {
        std::weak_ptr<handle_impl> handle;
        result outcome;
    };

    // On the loop. A callback that throws ends the turn: the results after
    // it wait for the next turn, as they would in the loop's queue.
    void deliver();
    // Posts the turn that the caller has just marked as due.
    void post_turn();

    events_loop& m_loop;
    std::mutex m_mutex;
    std::vector<finished> m_finished;
    bool m_turn_posted = false;
};

}  // namespace detail

class client_impl final : public client {
public:
    using handle_impl = async_operation_handle_impl<result>;
    using header_list = detail::header_list;

    // Refuses (with the library's exception) fewer than one worker thread, a
    // negative time-out, a header that could not be sent, a TLS file that
    // cannot be read, and a key file without a certificate file.
    client_impl(events_loop& _main_events_loop, const component_logger& _logger, const std::string& _address,
                const client_options& _options);
    // Waits for the transfers in progress; requests no worker has started yet
    // are dropped unsent. Never call it from a worker thread.
    ~client_impl() override;

    client_impl(const client_impl&) = delete;
    client_impl& operator=(const client_impl&) = delete;

    result perform_request(method _method, boost::string_view _address) override;
    result perform_request(method _method, boost::string_view _address, boost::string_view _body) override;
    result perform_request(method _method, boost::string_view _address, boost::string_view _body,
                           const request_options& _options) override;

    handle_ptr perform_async_request(method _method, std::string _address, callback _callback) override;
    handle_ptr perform_async_request(method _method, std::string _address, std::string _body,
                                     callback _callback) override;
    handle_ptr perform_async_request(method _method, std::string _address, std::string _body, request_options _options,
                                     callback _callback) override;
    handle_ptr perform_async_request(method _method, std::string _address, std::string _body) override;

private:
    // An asynchronous request as it waits for, and runs on, a worker.
    struct queued_request {
        method verb;
        std::string address;
        std::string body;
        request_options options;
    };

    // Sets the options every transfer of the client shares; why not, if one
    // was refused.
    boost::optional<std::string> configure(detail::easy_handle& _handle) const;
    // One blocking transfer on the calling thread.
    result perform_request_impl(method _method, boost::string_view _address, boost::string_view _body,
                                const request_options& _options);
    // _callback, when not empty, is installed before the request starts.
    handle_ptr perform_async_request_impl(std::shared_ptr<const queued_request> _request, callback _callback);
    // A queued asynchronous request, on a worker thread.
    void run_worker_job(const std::weak_ptr<handle_impl>& _handle, const queued_request& _request) noexcept;

    events_loop& m_main_events_loop;
    const component_logger& m_logger;
    const detail::base_url m_base_url;
    const std::chrono::milliseconds m_timeout;
    const std::chrono::milliseconds m_connect_timeout;
    const std::set<method> m_disabled_methods;
    const std::vector<header> m_headers;
    const std::string m_ca_file;
    const std::string m_certificate_file;
    const std::string m_key_file;
    const bool m_verify_peer;
    shared_curl_data m_shared_curl_data;
    // Header lists of the requests without headers of their own, which every
    // such transfer reads (libcurl only reads them): with a body, with an
    // empty one, without content.
    const header_list m_json_headers;
    const header_list m_empty_body_headers;
    const header_list m_no_content_headers;
    // Destroyed before the share handle they are attached to.
    detail::easy_handles m_easy_handles;
    // Shared with the loop turns that deliver its results, which may come
    // after the client has gone.
    const std::shared_ptr<detail::finished_transfers> m_finished;
    // Released first by the destructor: queued jobs and start functions that
    // find it gone send nothing.
    std::shared_ptr<const bool> m_alive;
    // Runs the asynchronous transfers, each job posted to it directly: its
    // scheduler is made for many threads and wakes an idle one for each job.
    boost::asio::thread_pool m_worker_thread_pool;
};

}  // namespace orq::libs::core::http
