// Redis messages received per second, and client CPU per message, by one
// subscriber on a local redis-server started by this program (no
// persistence): the library's subscriber against the plain hiredis
// asynchronous client subscribed on a minimal Asio readiness loop (the floor
// of any subscriber built on hiredis). The publisher is the same for both:
// redis-benchmark -c 1 -P 64 publishing 100-byte messages to the channel of
// the subscriber being measured.
//
// The server and the publisher run on CPU 0, the subscribers on CPU 1 (when
// there are two). Rounds alternate which subscriber goes first; the figures
// are medians over the rounds, the ratio the median of each round's ratio,
// and client CPU per message the total over all rounds.
//
// Usage: redis_pubsub_bench [messages per run] [rounds]

#include <core/core.hpp>
#include <core/events_loop.hpp>
#include <core/logger.hpp>
#include <core/redis/subscriber.hpp>

#include "redis_bench_support.hpp"
#include "redis_server.hpp"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace core = orq::libs::core;
namespace redis = orq::libs::core::redis;
using clock_type = std::chrono::steady_clock;

namespace {

using orq::bench::cpu_us;
using orq::bench::pin_to_cpu;

const std::string payload(100, 'x');
constexpr std::chrono::seconds run_bound{120};

// redis-benchmark publishing _messages messages to _channel, started now on
// CPU 0 (with the server) and left running; pclose waits for it.
FILE* start_publisher(int _port, const std::string& _channel, int _messages, bool _pinned) {
    const std::string command = "redis-benchmark -h 127.0.0.1 -p " + std::to_string(_port) + " -c 1 -P 64 -n " +
                                std::to_string(_messages) + " PUBLISH " + _channel + " " + payload + " >/dev/null 2>&1";
    if (_pinned) {
        pin_to_cpu(0);
    }
    FILE* publisher = ::popen(command.c_str(), "r");
    if (_pinned) {
        pin_to_cpu(1);
    }
    if (publisher == nullptr) {
        throw std::runtime_error("cannot run redis-benchmark");
    }
    return publisher;
}

struct result {
    double rate = 0;
    double cpu_us = 0;
};

// Runs _run (which returns once _messages messages are in) while the
// publisher sends them.
result measure(int _port, const std::string& _channel, int _messages, bool _pinned, const std::function<void()>& _run) {
    const double cpu_before = cpu_us(RUSAGE_SELF);
    const auto start = clock_type::now();
    FILE* publisher = start_publisher(_port, _channel, _messages, _pinned);
    _run();
    const std::chrono::duration<double> elapsed = clock_type::now() - start;
    const double cpu = cpu_us(RUSAGE_SELF) - cpu_before;
    ::pclose(publisher);
    return {_messages / elapsed.count(), cpu};
}

// The plain hiredis asynchronous client, subscribed to one channel; it reads
// until the socket is drained.
class plain_subscriber {
public:
    plain_subscriber(int _port, const std::string& _channel) : m_plain(_port, true), m_timer(m_plain.io()) {
        redisAsyncContext* const context = m_plain.context();
        context->data = this;
        const char* argv[] = {"SUBSCRIBE", _channel.c_str()};
        const std::size_t argv_len[] = {9, _channel.size()};
        redisAsyncCommandArgv(context, &plain_subscriber::on_reply, nullptr, 2, argv, argv_len);
        // Until the confirmation.
        m_plain.run();
        if (!m_subscribed) {
            throw std::runtime_error("plain subscriber: not subscribed");
        }
    }

    // Until _messages messages are in, or the bound.
    void run(int _messages) {
        m_received = 0;
        m_expected = _messages;
        m_timer.expires_after(run_bound);
        m_timer.async_wait([this](const boost::system::error_code& _error) {
            if (!_error) {
                std::fprintf(stderr, "plain subscriber: %d of %d messages\n", m_received, m_expected);
                std::exit(1);
            }
        });
        m_plain.run();
    }

private:
    static void on_reply(redisAsyncContext* _context, void* _reply, void* /*_privdata*/) {
        auto* self = static_cast<plain_subscriber*>(_context->data);
        const auto* reply = static_cast<const redisReply*>(_reply);
        if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY || reply->elements < 3) {
            return;
        }
        const redisReply* kind = reply->element[0];
        if (kind->len == 9 && std::memcmp(kind->str, "subscribe", 9) == 0) {
            self->m_subscribed = true;
            self->m_plain.io().stop();
        } else if (kind->len == 7 && std::memcmp(kind->str, "message", 7) == 0) {
            if (++self->m_received == self->m_expected) {
                self->m_timer.cancel();
                self->m_plain.io().stop();
            }
        }
    }

    orq::bench::plain_hiredis m_plain;
    boost::asio::steady_timer m_timer;
    bool m_subscribed = false;
    int m_received = 0;
    int m_expected = 0;
};

// The library's subscriber on the main loop, subscribed to one channel.
class our_subscriber {
public:
    our_subscriber(core::events_loop& _loop, int _port, const std::string& _channel)
        : m_loop(_loop), m_subscriber(_loop.create_redis_subscriber("127.0.0.1", _port)) {
        m_subscriber->set_connection_callback([this](bool _connected, boost::string_view _reason) {
            if (!_connected) {
                std::fprintf(stderr, "our subscriber: %s\n", std::string(_reason).c_str());
                std::exit(1);
            }
            m_loop.stop();
        });
        m_subscription = m_subscriber->subscribe(_channel, [this](boost::string_view, boost::string_view _message) {
            if (_message.size() != payload.size()) {
                std::fprintf(stderr, "our subscriber: a message of %zu bytes\n", _message.size());
                std::exit(1);
            }
            if (++m_received == m_expected) {
                m_loop.stop();
            }
        });
        // Until connected and subscribed.
        m_loop.run();
        m_loop.get_io_context().restart();
    }

    void run(int _messages) {
        m_received = 0;
        m_expected = _messages;
        auto bound = m_loop.create_timer(
            clock_type::now() + run_bound, "bench bound",
            [this](core::timer::time_point) {
                std::fprintf(stderr, "our subscriber: %d of %d messages\n", m_received, m_expected);
                std::exit(1);
            },
            core::source_location());
        m_loop.run();
        m_loop.get_io_context().restart();
    }

private:
    core::events_loop& m_loop;
    redis::subscriber::ptr m_subscriber;
    redis::subscriber::subscription::ptr m_subscription;
    int m_received = 0;
    int m_expected = 0;
};

double median(std::vector<double> _values) {
    if (_values.empty()) {
        return 0;
    }
    std::sort(_values.begin(), _values.end());
    const std::size_t middle = _values.size() / 2;
    return _values.size() % 2 == 1 ? _values[middle] : (_values[middle - 1] + _values[middle]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const int messages = argc > 1 ? std::atoi(argv[1]) : 500000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

    const bool pinned = pin_to_cpu(0);
    orq::test::redis_server redis_server;
    if (pinned && !pin_to_cpu(1)) {
        std::fprintf(stderr, "cannot pin the subscribers to CPU 1: figures are unpinned\n");
    }
    // A subscriber that falls behind is not cut off by the server.
    orq::test::redis_peer(redis_server.port()).call({"CONFIG", "SET", "client-output-buffer-limit", "pubsub 0 0 0"});

    core::logger logger("redis-pubsub-bench", "main");
    auto library = core::core::create(logger);
    auto loop = library->create_events_loop("main loop");
    our_subscriber ours(*loop, redis_server.port(), "bench:ours");
    plain_subscriber plain(redis_server.port(), "bench:plain");

    std::vector<double> ours_rates, plain_rates, ratios;
    double ours_cpu = 0;
    double plain_cpu = 0;
    for (int round = 0; round < rounds; ++round) {
        const auto run_ours = [&] {
            return measure(redis_server.port(), "bench:ours", messages, pinned, [&] { ours.run(messages); });
        };
        const auto run_plain = [&] {
            return measure(redis_server.port(), "bench:plain", messages, pinned, [&] { plain.run(messages); });
        };
        result ours_round, plain_round;
        if (round % 2 == 0) {
            plain_round = run_plain();
            ours_round = run_ours();
        } else {
            ours_round = run_ours();
            plain_round = run_plain();
        }
        ours_rates.push_back(ours_round.rate);
        plain_rates.push_back(plain_round.rate);
        ratios.push_back(ours_round.rate / plain_round.rate);
        ours_cpu += ours_round.cpu_us;
        plain_cpu += plain_round.cpu_us;
    }

    const double total = static_cast<double>(messages) * rounds;
    std::printf("medians of %d rounds; %d messages of %zu bytes per run, published by redis-benchmark -c 1 -P 64\n",
                rounds, messages, payload.size());
    std::printf("%-28s %10.0f messages/s\n", "plain hiredis subscriber", median(plain_rates));
    std::printf("%-28s %10.0f messages/s   %.2f of plain\n", "ours", median(ours_rates), median(ratios));
    std::printf("client CPU per message: plain hiredis %.3f us, ours %.3f us (%.2f of plain)\n", plain_cpu / total,
                ours_cpu / total, ours_cpu / plain_cpu);
    return 0;
}
