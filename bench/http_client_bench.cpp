// Requests per second of the HTTP client against plain libcurl, both talking
// to the same keep-alive HTTP/1.1 server on loopback in the same run:
//   - synchronous: our perform_request against a plain loop that reuses one
//     easy handle;
//   - asynchronous: our client with 10 workers and 32 requests in flight
//     against plain libcurl on 10 threads, each reusing its own easy handle,
//     and against plain libcurl behind the same hand-offs as the client
//     (queued to 10 threads, results posted back to the issuing thread);
//   - asynchronous with two request headers: the same, each request of ours
//     with two headers of its own, plain libcurl sending the same two.
//
// Both sides put the same requests on the wire, the client's User-Agent
// included: the run checks that first, on a recording server, and fails if
// they differ.
//
//   http_client_bench [requests per round, default 10000] [rounds, default 9]
//
// The contenders run back to back, their order alternating round by round, so
// that a change of load on a shared machine affects all alike. Printed: the best round of each, and the
// median over the rounds of ours / plain within the same round.

#include <core/core.hpp>
#include <core/events_loop.hpp>
#include <core/http/client.hpp>
#include <core/logger.hpp>

#include "http_server.hpp"
#include "test_support.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace orq::libs::core;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr int workers = 10;
constexpr int in_flight = 32;

std::size_t append(char* _data, std::size_t _size, std::size_t _count, void* _body) {
    static_cast<std::string*>(_body)->append(_data, _size * _count);
    return _size * _count;
}

// Requests per second of _run, which performs _requests requests. With
// _cpu, also the process's CPU time per request in microseconds (the
// server's share included): a figure that a loaded machine disturbs less
// than the rate, since it does not count the time spent waiting for a core.
double rate(int _requests, const std::function<void()>& _run, std::vector<double>* _cpu = nullptr) {
    const double cpu_start = orq::test::cpu_seconds();
    const auto start = clock_type::now();
    _run();
    const std::chrono::duration<double> seconds = clock_type::now() - start;
    if (_cpu != nullptr) {
        _cpu->push_back((orq::test::cpu_seconds() - cpu_start) * 1e6 / _requests);
    }
    return _requests / seconds.count();
}

// The client's User-Agent, which plain libcurl sends too: a header line
// costs libcurl and the server a share of a request's time.
const std::string user_agent = "vusk-debug-agent";

// The two headers both sides send in the rounds with headers.
const std::vector<http::header> request_headers = {{"Accept", "application/json"},
                                                   {"Authorization", "Bearer 0123456789abcdef"}};

// Plain libcurl: _requests GETs on one reused easy handle, with the request
// headers if asked; false on a failure.
bool plain_loop(const std::string& _url, int _requests, bool _with_headers = false) {
    CURL* const handle = curl_easy_init();
    std::string body;
    curl_slist* headers = nullptr;
    if (_with_headers) {
        for (const auto& one : request_headers) {
            headers = curl_slist_append(headers, (one.name + ": " + one.value).c_str());
        }
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    }
    curl_easy_setopt(handle, CURLOPT_URL, _url.c_str());
    curl_easy_setopt(handle, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &append);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    bool ok = true;
    for (int i = 0; i < _requests; ++i) {
        body.clear();
        long status = 0;
        ok = curl_easy_perform(handle) == CURLE_OK && ok;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        ok = ok && status == 200;
    }
    curl_easy_cleanup(handle);
    curl_slist_free_all(headers);
    return ok;
}

thread_local CURL* t_easy_handle = nullptr;

// Plain libcurl behind the same two hand-offs as the client, to tell their
// cost from the client's own: the calling thread queues requests (_in_flight
// at a time) to an io_context run by _threads threads, each with one reused
// easy handle, and each result is posted back to the calling thread, whose
// handler issues the next request. False on a failure.
bool plain_with_handoffs(const std::string& _url, int _requests, int _threads, int _in_flight) {
    boost::asio::io_context main_io;
    boost::asio::io_context worker_io;
    auto worker_work = boost::asio::make_work_guard(worker_io);
    std::vector<std::thread> threads;
    for (int t = 0; t < _threads; ++t) {
        threads.emplace_back([&] {
            t_easy_handle = curl_easy_init();
            worker_io.run();
            curl_easy_cleanup(t_easy_handle);
        });
    }
    bool ok = true;
    int sent = 0;
    int done = 0;
    std::function<void()> issue = [&] {
        boost::asio::post(worker_io, [&] {
            std::string body;
            curl_easy_setopt(t_easy_handle, CURLOPT_URL, _url.c_str());
            curl_easy_setopt(t_easy_handle, CURLOPT_USERAGENT, user_agent.c_str());
            curl_easy_setopt(t_easy_handle, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(t_easy_handle, CURLOPT_WRITEFUNCTION, &append);
            curl_easy_setopt(t_easy_handle, CURLOPT_WRITEDATA, &body);
            long status = 0;
            const bool good = curl_easy_perform(t_easy_handle) == CURLE_OK &&
                              curl_easy_getinfo(t_easy_handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
                              status == 200;
            boost::asio::post(main_io, [&, good] {
                ok = good && ok;
                if (++done == _requests) {
                    main_io.stop();
                } else if (sent < _requests) {
                    ++sent;
                    issue();
                }
            });
        });
    };
    for (; sent < std::min(_in_flight, _requests); ++sent) {
        issue();
    }
    auto main_work = boost::asio::make_work_guard(main_io);
    main_io.run();
    worker_work.reset();
    worker_io.stop();
    for (auto& thread : threads) {
        thread.join();
    }
    return ok;
}

// A request as the server saw it, header names in lower case, headers sorted.
std::string wire_form(const orq::test::http_request_record& _request) {
    std::vector<std::string> headers;
    for (const auto& [name, value] : _request.headers) {
        std::string line;
        for (const char c : name) {
            line.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
        headers.push_back(line + ": " + value);
    }
    std::sort(headers.begin(), headers.end());
    std::string form = _request.method + " " + _request.target + "\n";
    for (const auto& line : headers) {
        form += "  " + line + "\n";
    }
    return form + "  body: " + _request.body + "\n";
}

// Whether our client and plain libcurl send the same requests, without and
// with the request headers; prints them when not.
bool same_requests(http::client& _ours, const orq::test::http_server& _server, const std::string& _url) {
    bool same = true;
    for (const bool with_headers : {false, true}) {
        http::request_options options;
        if (with_headers) {
            options.headers = request_headers;
        }
        const std::size_t before = _server.request_count();
        const bool sent = _ours.perform_request(http::method::get, "/", "", options).ok() &&
                          plain_loop(_url, 1, with_headers) && _server.request_count() == before + 2;
        const auto requests = _server.requests();
        if (!sent || requests.size() < 2) {
            std::printf("requests to compare failed\n");
            return false;
        }
        const std::string ours = wire_form(requests[requests.size() - 2]);
        const std::string plain = wire_form(requests.back());
        if (ours != plain) {
            std::printf("the two sides send different requests:\nours:\n%splain libcurl:\n%s", ours.c_str(),
                        plain.c_str());
            same = false;
        }
    }
    return same;
}

double best(const std::vector<double>& _rates) {
    return *std::max_element(_rates.begin(), _rates.end());
}

double median(std::vector<double> _values) {
    std::sort(_values.begin(), _values.end());
    const std::size_t middle = _values.size() / 2;
    return _values.size() % 2 != 0 ? _values[middle] : (_values[middle - 1] + _values[middle]) / 2;
}

double median_ratio(const std::vector<double>& _ours, const std::vector<double>& _plain) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < _ours.size(); ++i) {
        ratios.push_back(_ours[i] / _plain[i]);
    }
    return median(ratios);
}

void report(const char* _what, const std::vector<double>& _ours, const std::vector<double>& _plain) {
    std::printf(
        "%s\n  best round: ours %.0f req/s, plain libcurl %.0f req/s, ratio %.3f\n"
        "  median of same-round ratios ours/plain: %.3f\n",
        _what, best(_ours), best(_plain), best(_ours) / best(_plain), median_ratio(_ours, _plain));
}

void report_cpu(const std::vector<double>& _ours, const std::vector<double>& _plain) {
    std::printf(
        "  CPU per request (whole process), median: ours %.1f us, plain libcurl %.1f us; "
        "median of same-round ratios plain/ours: %.3f\n",
        median(_ours), median(_plain), median_ratio(_plain, _ours));
}

}  // namespace

int main(int _argc, char** _argv) {
    const int requests = _argc > 1 ? std::atoi(_argv[1]) : 10000;
    const int rounds = _argc > 2 ? std::atoi(_argv[2]) : 9;
    if (requests < 1 || rounds < 1) {
        std::fprintf(stderr, "usage: %s [requests per round] [rounds]\n", _argv[0]);
        return 2;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);

    // Two server threads, the requests only counted.
    orq::test::http_server server({}, 2, false);
    const std::string url = server.base_url() + "/";

    logger log("http-client-bench", "main");
    auto core = core::create(log);
    auto loop = core->create_events_loop("main loop");
    auto sync_client = loop->create_http_client(server.base_url(), std::chrono::seconds(30), {}, 1);
    auto async_client = loop->create_http_client(server.base_url(), std::chrono::seconds(30), {}, workers);

    {
        orq::test::http_server recorder;
        auto client = loop->create_http_client(recorder.base_url(), std::chrono::seconds(30), {}, 1);
        if (!same_requests(*client, recorder, recorder.base_url() + "/")) {
            return 1;
        }
    }

    std::vector<double> ours_sync;
    std::vector<double> plain_sync;
    std::vector<double> ours_async;
    std::vector<double> plain_async;
    std::vector<double> plain_handoffs;
    std::vector<double> ours_headers;
    std::vector<double> plain_headers;
    std::vector<double> ours_async_cpu;
    std::vector<double> plain_async_cpu;
    std::vector<double> ours_headers_cpu;
    std::vector<double> plain_headers_cpu;
    bool ok = true;

    // requests requests of ours, in_flight at a time: each completion issues
    // the next request, in the same lane, until all have been sent. A lane
    // keeps the handle of its request in flight only, as a caller does that
    // wants each result and nothing after it: dropping the handle is left to
    // the callback of the next result (which may drop its own handle).
    const auto ours_asynchronous = [&](bool _with_headers) {
        http::request_options options;
        if (_with_headers) {
            options.headers = request_headers;
        }
        int sent = 0;
        int done = 0;
        std::vector<http::client::handle_ptr> lanes(static_cast<std::size_t>(in_flight));
        std::function<void(std::size_t)> issue;
        issue = [&](std::size_t _lane) {
            lanes[_lane] = async_client->perform_async_request(http::method::get, "/", "", options,
                                                               [&, _lane](http::result _result) {
                                                                   ok = _result.ok() && ok;
                                                                   if (++done == requests) {
                                                                       loop->stop();
                                                                   } else if (sent < requests) {
                                                                       ++sent;
                                                                       issue(_lane);
                                                                   }
                                                               });
        };
        for (std::size_t lane = 0; lane < lanes.size() && sent < requests; ++lane, ++sent) {
            issue(lane);
        }
        loop->get_io_context().restart();
        auto work = loop->create_work();
        loop->run();
    };
    const auto plain_asynchronous = [&](bool _with_headers) {
        std::vector<std::thread> threads;
        std::atomic<bool> all_ok{true};
        for (int t = 0; t < workers; ++t) {
            const int share = requests / workers + (t < requests % workers ? 1 : 0);
            threads.emplace_back([&, share] {
                if (!plain_loop(url, share, _with_headers)) {
                    all_ok = false;
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        ok = all_ok && ok;
    };
    // Each pair runs back to back, ours first in even rounds and plain first
    // in odd ones, so that neither side always inherits the other's
    // aftermath (connections to set up, threads to wind down).
    const auto pair = [](int _round, const std::function<void()>& _ours, const std::function<void()>& _plain) {
        if (_round % 2 == 0) {
            _ours();
            _plain();
        } else {
            _plain();
            _ours();
        }
    };
    for (int round = 0; round < rounds; ++round) {
        pair(
            round,
            [&] {
                ours_sync.push_back(rate(requests, [&] {
                    for (int i = 0; i < requests; ++i) {
                        ok = sync_client->perform_request(http::method::get, "/").ok() && ok;
                    }
                }));
            },
            [&] { plain_sync.push_back(rate(requests, [&] { ok = plain_loop(url, requests) && ok; })); });
        pair(
            round,
            [&] {
                ours_async.push_back(rate(
                    requests, [&] { ours_asynchronous(false); }, &ours_async_cpu));
            },
            [&] {
                plain_async.push_back(rate(
                    requests, [&] { plain_asynchronous(false); }, &plain_async_cpu));
                plain_handoffs.push_back(
                    rate(requests, [&] { ok = plain_with_handoffs(url, requests, workers, in_flight) && ok; }));
            });
        pair(
            round,
            [&] {
                ours_headers.push_back(rate(
                    requests, [&] { ours_asynchronous(true); }, &ours_headers_cpu));
            },
            [&] {
                plain_headers.push_back(rate(
                    requests, [&] { plain_asynchronous(true); }, &plain_headers_cpu));
            });
    }

    std::printf("requests per round: %d, rounds: %d\n", requests, rounds);
    report("synchronous (plain: one reused handle)", ours_sync, plain_sync);
    std::printf("asynchronous: ours %d workers, %d requests in flight; plain %d threads, one reused handle each\n",
                workers, in_flight, workers);
    report("asynchronous", ours_async, plain_async);
    report_cpu(ours_async_cpu, plain_async_cpu);
    report("asynchronous against plain libcurl behind the same two thread hand-offs", ours_async, plain_handoffs);
    report("asynchronous with two request headers on both sides", ours_headers, plain_headers);
    report_cpu(ours_headers_cpu, plain_headers_cpu);
    std::printf("server connections: %d\n", server.connection_count());
    if (!ok) {
        std::printf("SOME REQUESTS FAILED\n");
        return 1;
    }
    return 0;
}
