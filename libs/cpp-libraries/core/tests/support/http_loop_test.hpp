#pragma once

// The fixture of the HTTP client tests that wait for asynchronous requests.

#include <core/http/client.hpp>

#include "loop_test.hpp"

#include <boost/optional.hpp>

#include <string>
#include <utility>

namespace orq::test {

class http_loop_test : public loop_test {
protected:
    using loop_test::loop_test;

    // Runs the loop until the request's result is back; "no result" when it
    // does not come within the loop's bound.
    libs::core::http::result await(const libs::core::http::client::handle_ptr& _handle) {
        boost::optional<libs::core::http::result> outcome;
        _handle->set_callback([&](libs::core::http::result _result) {
            outcome = std::move(_result);
            m_loop->stop();
        });
        m_loop->get_io_context().restart();
        auto work = m_loop->create_work();
        run_bounded();
        return outcome.value_or(libs::core::http::result("no result"));
    }
};

}  // namespace orq::test
