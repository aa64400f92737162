// Redis commands per second against one local redis-server started by this
// program (no persistence), SET and GET of 100-byte values on one connection,
// the library against two baselines in the same run:
//
//   pipelined: the library's asynchronous commands, 64 in flight, each reply
//              issuing the next, against the plain hiredis asynchronous
//              client doing the same on a minimal Asio readiness loop (the
//              floor of any client built on hiredis), and against
//              redis-benchmark -c 1 -P 64 -t set,get -d 100. The plain
//              client runs prepared text (redisAsyncFormattedCommand), the
//              floor of prepared commands, and words formatted by hiredis
//              for every request (redisAsyncCommandArgv), the floor of
//              commands built afresh.
//   blocking:  the library's synchronous commands, one at a time, against
//              redis-benchmark -c 1 -P 1 -t set,get -d 100
//
// The library runs each command three times over: prepared once and executed
// again and again (as a command may be), built afresh for every request, and
// prepared with each slot's handle run again by restart().
//
// The server runs on CPU 0 and the clients on CPU 1 (when there are two).
// Rounds alternate which of the library and the plain client goes first; the
// figures are medians over the rounds, ratios the medians of each round's
// ratio, and client CPU per request the total over all rounds.
//
// Instructions per request: under valgrind --tool=callgrind, each variant
// runs inside a function of its own (variant_*), whose inclusive cost
// callgrind_annotate --inclusive=yes shows.
//
// Usage: redis_bench [pipelined requests per run] [blocking requests per run] [rounds]

#include <core/core.hpp>
#include <core/events_loop.hpp>
#include <core/logger.hpp>
#include <core/redis/context.hpp>

#include "redis_bench_support.hpp"
#include "redis_server.hpp"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <boost/asio/io_context.hpp>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// redis-benchmark's key when no -r is given, and a value of -d 100.
const std::string key = "key:__rand_int__";
const std::string value(100, 'x');
constexpr int in_flight = 64;

struct figures {
    double set = 0;
    double get = 0;
};

// redis-benchmark's requests per second for SET and GET, from its CSV output.
figures redis_benchmark(int _port, int _pipeline, int _requests) {
    const std::string command = "redis-benchmark -h 127.0.0.1 -p " + std::to_string(_port) + " -c 1 -P " +
                                std::to_string(_pipeline) + " -t set,get -d 100 -n " + std::to_string(_requests) +
                                " --csv 2>/dev/null";
    FILE* output = ::popen(command.c_str(), "r");
    if (output == nullptr) {
        throw std::runtime_error("cannot run redis-benchmark");
    }
    figures result;
    char line[512];
    while (std::fgets(line, sizeof line, output) != nullptr) {
        double rps = 0;
        if (std::sscanf(line, "\"SET\",\"%lf\"", &rps) == 1) {
            result.set = rps;
        } else if (std::sscanf(line, "\"GET\",\"%lf\"", &rps) == 1) {
            result.get = rps;
        }
    }
    ::pclose(output);
    return result;
}

redis::context::ptr connect(core::events_loop& _loop, int _port) {
    auto handle = _loop.create_redis_context("127.0.0.1", _port, 0);
    redis::context::ptr context;
    handle->set_callback([&](boost::optional<redis::context::ptr> _result) {
        if (_result) {
            context = std::move(*_result);
        }
        _loop.stop();
    });
    _loop.run();
    _loop.get_io_context().restart();
    if (!context) {
        throw std::runtime_error("no connection");
    }
    return context;
}

// Requests per second of _requests asynchronous commands, in_flight at a time:
// each reply issues the next command in its slot.
// With _restart, each slot's handle is made once and run again by restart()
// (its callback stays); otherwise every request makes a handle of its own.
struct pipeline {
    core::events_loop& m_loop;
    const std::function<redis::command&()>& m_next;
    int m_requests;
    bool m_restart;
    int m_sent = 0;
    int m_received = 0;
    std::vector<core::async_operation_handle<redis::reply>::ptr> m_slots =
        std::vector<core::async_operation_handle<redis::reply>::ptr>(in_flight);

    void issue(std::size_t _slot) {
        ++m_sent;
        auto& slot = m_slots[_slot];
        if (m_restart && slot) {
            slot->restart();
            return;
        }
        slot = m_next().execute_async();
        // Two words, so the callback needs no allocation of its own.
        slot->set_callback([this, _slot](redis::reply _reply) {
            if (_reply.get_type() == redis::reply_type::ERROR || _reply.get_type() == redis::reply_type::NIL) {
                throw std::runtime_error("unexpected reply");
            }
            if (++m_received == m_requests) {
                m_loop.stop();
            } else if (m_sent < m_requests) {
                issue(_slot);
            }
        });
    }
};

double pipelined(core::events_loop& _loop, const std::function<redis::command&()>& _next, int _requests,
                 bool _restart = false) {
    pipeline state{_loop, _next, _requests, _restart};
    const auto start = clock_type::now();
    for (std::size_t slot = 0; slot < in_flight && state.m_sent < _requests; ++slot) {
        state.issue(slot);
    }
    _loop.run();
    const std::chrono::duration<double> elapsed = clock_type::now() - start;
    _loop.get_io_context().restart();
    return _requests / elapsed.count();
}

// The plain hiredis asynchronous client: prepared commands go through
// redisAsyncFormattedCommand, in_flight at a time, each reply issuing the
// next.
class plain_client {
public:
    explicit plain_client(int _port) : m_plain(_port, false) {
        redisAsyncContext* const context = m_plain.context();
        context->data = this;
        redisAsyncSetConnectCallback(context, [](const redisAsyncContext* _context, int _status) {
            auto* self = static_cast<plain_client*>(_context->data);
            self->m_connected = _status == REDIS_OK;
            self->m_plain.io().stop();
        });
        m_plain.run();
        if (!m_connected) {
            throw std::runtime_error("plain client: no connection");
        }
    }

    // Requests per second of _requests copies of the prepared _command.
    double run(const std::string& _command, int _requests) {
        m_command = &_command;
        m_words = nullptr;
        return run(_requests);
    }

    // Requests per second of _requests commands of the given words, each
    // formatted by hiredis when it is queued.
    double run_words(const std::vector<std::string>& _words, int _requests) {
        m_argv.clear();
        m_argv_len.clear();
        for (const auto& word : _words) {
            m_argv.push_back(word.data());
            m_argv_len.push_back(word.size());
        }
        m_words = &_words;
        return run(_requests);
    }

private:
    double run(int _requests) {
        m_requests = _requests;
        m_sent = m_received = 0;
        const auto start = clock_type::now();
        for (int slot = 0; slot < in_flight && m_sent < m_requests; ++slot) {
            issue();
        }
        m_plain.run();
        const std::chrono::duration<double> elapsed = clock_type::now() - start;
        return _requests / elapsed.count();
    }

    void issue() {
        ++m_sent;
        redisAsyncContext* const context = m_plain.context();
        const int status = m_words != nullptr ? redisAsyncCommandArgv(context, &plain_client::on_reply, nullptr,
                                                                      static_cast<int>(m_argv.size()), m_argv.data(),
                                                                      m_argv_len.data())
                                              : redisAsyncFormattedCommand(context, &plain_client::on_reply, nullptr,
                                                                           m_command->data(), m_command->size());
        if (status != REDIS_OK) {
            throw std::runtime_error("plain client: cannot queue");
        }
    }

    static void on_reply(redisAsyncContext* _context, void* _reply, void* /*_privdata*/) {
        auto* self = static_cast<plain_client*>(_context->data);
        const auto* reply = static_cast<const redisReply*>(_reply);
        if (reply == nullptr || reply->type == REDIS_REPLY_ERROR || reply->type == REDIS_REPLY_NIL) {
            std::fprintf(stderr, "plain client: unexpected reply\n");
            std::exit(1);
        }
        if (++self->m_received == self->m_requests) {
            self->m_plain.io().stop();
        } else if (self->m_sent < self->m_requests) {
            self->issue();
        }
    }

    orq::bench::plain_hiredis m_plain;
    bool m_connected = false;
    const std::string* m_command = nullptr;
    const std::vector<std::string>* m_words = nullptr;
    std::vector<const char*> m_argv;
    std::vector<std::size_t> m_argv_len;
    int m_requests = 0;
    int m_sent = 0;
    int m_received = 0;
};

// A command in the protocol's form, as redisFormatCommandArgv writes it.
std::string prepared_text(const std::vector<std::string>& _words) {
    std::vector<const char*> argv;
    std::vector<std::size_t> argv_len;
    for (const auto& word : _words) {
        argv.push_back(word.data());
        argv_len.push_back(word.size());
    }
    char* text = nullptr;
    const long long length = redisFormatCommandArgv(&text, static_cast<int>(argv.size()), argv.data(), argv_len.data());
    if (length < 0) {
        throw std::runtime_error("cannot format a command");
    }
    std::string result(text, static_cast<std::size_t>(length));
    redisFreeCommand(text);
    return result;
}

double blocking(const std::function<redis::command&()>& _next, int _requests) {
    const auto start = clock_type::now();
    for (int i = 0; i < _requests; ++i) {
        _next().execute();
    }
    const std::chrono::duration<double> elapsed = clock_type::now() - start;
    return _requests / elapsed.count();
}

// Each variant in a function of its own, for callgrind's inclusive costs.
[[gnu::noinline]] figures variant_plain_prepared(plain_client& _plain, const std::string& _set, const std::string& _get,
                                                 int _requests) {
    return {_plain.run(_set, _requests), _plain.run(_get, _requests)};
}

[[gnu::noinline]] figures variant_plain_argv(plain_client& _plain, const std::vector<std::string>& _set,
                                             const std::vector<std::string>& _get, int _requests) {
    return {_plain.run_words(_set, _requests), _plain.run_words(_get, _requests)};
}

[[gnu::noinline]] figures variant_ours_prepared(core::events_loop& _loop, redis::command& _set, redis::command& _get,
                                                int _requests) {
    return {pipelined(
                _loop, [&]() -> redis::command& { return _set; }, _requests),
            pipelined(
                _loop, [&]() -> redis::command& { return _get; }, _requests)};
}

[[gnu::noinline]] figures variant_ours_fresh(core::events_loop& _loop, const std::function<redis::command&()>& _set,
                                             const std::function<redis::command&()>& _get, int _requests) {
    return {pipelined(_loop, _set, _requests), pipelined(_loop, _get, _requests)};
}

[[gnu::noinline]] figures variant_ours_restarted(core::events_loop& _loop, redis::command& _set, redis::command& _get,
                                                 int _requests) {
    return {pipelined(
                _loop, [&]() -> redis::command& { return _set; }, _requests, true),
            pipelined(
                _loop, [&]() -> redis::command& { return _get; }, _requests, true)};
}

double median(std::vector<double> _values) {
    if (_values.empty()) {
        return 0;
    }
    std::sort(_values.begin(), _values.end());
    const std::size_t middle = _values.size() / 2;
    return _values.size() % 2 == 1 ? _values[middle] : (_values[middle - 1] + _values[middle]) / 2;
}

// Figures of every round, per command.
struct series {
    std::vector<double> set;
    std::vector<double> get;

    void add(const figures& _round) {
        set.push_back(_round.set);
        get.push_back(_round.get);
    }
    figures medians() const { return {median(set), median(get)}; }
    // Median of the round-by-round ratio to _base.
    figures ratios(const series& _base) const {
        std::vector<double> set_ratios, get_ratios;
        for (std::size_t i = 0; i < set.size(); ++i) {
            set_ratios.push_back(set[i] / _base.set[i]);
            get_ratios.push_back(get[i] / _base.get[i]);
        }
        return {median(set_ratios), median(get_ratios)};
    }
};

void report(const char* _what, const series& _ours, const series* _plain, const series& _theirs) {
    const figures rps = _ours.medians();
    const figures to_theirs = _ours.ratios(_theirs);
    std::printf("%-36s SET %10.0f/s GET %10.0f/s   of redis-benchmark: SET %.2f GET %.2f", _what, rps.set, rps.get,
                to_theirs.set, to_theirs.get);
    if (_plain != nullptr) {
        const figures to_plain = _ours.ratios(*_plain);
        std::printf("   of plain hiredis: SET %.2f GET %.2f", to_plain.set, to_plain.get);
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const int pipelined_requests = argc > 1 ? std::atoi(argv[1]) : 1000000;
    const int blocking_requests = argc > 2 ? std::atoi(argv[2]) : 50000;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;

    // The server on one core, the clients (and redis-benchmark) on another,
    // so that neither steals the other's time.
    const bool pinned = pin_to_cpu(0);
    orq::test::redis_server redis_server;
    if (pinned && !pin_to_cpu(1)) {
        std::fprintf(stderr, "cannot pin the clients to CPU 1: figures are unpinned\n");
    }
    core::logger logger("redis-bench", "main");
    auto library = core::core::create(logger);
    auto loop = library->create_events_loop("main loop");
    auto context = connect(*loop, redis_server.port());
    plain_client plain(redis_server.port());

    auto prepared_set = context->set(key, value);
    auto prepared_get = context->get(key);
    const std::vector<std::string> set_words{"SET", key, value};
    const std::vector<std::string> get_words{"GET", key};
    const std::string plain_set = prepared_text(set_words);
    const std::string plain_get = prepared_text(get_words);
    redis::command::ptr fresh;
    const auto fresh_set = [&]() -> redis::command& { return *(fresh = context->set(key, value)); };
    const auto fresh_get = [&]() -> redis::command& { return *(fresh = context->get(key)); };

    // Client CPU per pipelined request, a figure that the machine's load
    // distorts less than the rates: redis-benchmark's (a child), the plain
    // client's and ours (SET and GET), prepared and afresh.
    double theirs_cpu = 0;
    double plain_cpu = 0;
    double ours_cpu = 0;
    double plain_argv_cpu = 0;
    double ours_fresh_cpu = 0;
    series theirs_pipelined, plain_pipelined, plain_pipelined_argv, ours_pipelined, ours_pipelined_fresh,
        ours_pipelined_restarted;
    series theirs_blocking, ours_blocking, ours_blocking_fresh;
    const auto timed = [](double& _cpu, series& _series, const std::function<figures()>& _run) {
        const double before = cpu_us(RUSAGE_SELF);
        _series.add(_run());
        _cpu += cpu_us(RUSAGE_SELF) - before;
    };
    const auto run_plain = [&] {
        timed(plain_cpu, plain_pipelined,
              [&] { return variant_plain_prepared(plain, plain_set, plain_get, pipelined_requests); });
        timed(plain_argv_cpu, plain_pipelined_argv,
              [&] { return variant_plain_argv(plain, set_words, get_words, pipelined_requests); });
    };
    const auto run_ours = [&] {
        timed(ours_cpu, ours_pipelined,
              [&] { return variant_ours_prepared(*loop, *prepared_set, *prepared_get, pipelined_requests); });
        timed(ours_fresh_cpu, ours_pipelined_fresh,
              [&] { return variant_ours_fresh(*loop, fresh_set, fresh_get, pipelined_requests); });
    };
    for (int round = 0; round < rounds; ++round) {
        const double children_before = cpu_us(RUSAGE_CHILDREN);
        theirs_pipelined.add(redis_benchmark(redis_server.port(), in_flight, pipelined_requests));
        theirs_cpu += cpu_us(RUSAGE_CHILDREN) - children_before;
        if (round % 2 == 0) {
            run_plain();
            run_ours();
        } else {
            run_ours();
            run_plain();
        }
        ours_pipelined_restarted.add(variant_ours_restarted(*loop, *prepared_set, *prepared_get, pipelined_requests));
        theirs_blocking.add(redis_benchmark(redis_server.port(), 1, blocking_requests));
        ours_blocking.add({blocking([&]() -> redis::command& { return *prepared_set; }, blocking_requests),
                           blocking([&]() -> redis::command& { return *prepared_get; }, blocking_requests)});
        ours_blocking_fresh.add({blocking(fresh_set, blocking_requests), blocking(fresh_get, blocking_requests)});
    }

    std::printf("medians of %d rounds; %d pipelined and %d blocking requests per run, 100-byte values\n", rounds,
                pipelined_requests, blocking_requests);
    const figures theirs = theirs_pipelined.medians();
    std::printf("%-36s SET %10.0f/s GET %10.0f/s\n", "redis-benchmark -c 1 -P 64", theirs.set, theirs.get);
    report("plain hiredis, 64 in flight", plain_pipelined, nullptr, theirs_pipelined);
    report("plain hiredis argv, 64 in flight", plain_pipelined_argv, nullptr, theirs_pipelined);
    report("async, 64 in flight, prepared", ours_pipelined, &plain_pipelined, theirs_pipelined);
    report("async, 64 in flight, fresh command", ours_pipelined_fresh, &plain_pipelined_argv, theirs_pipelined);
    report("async, 64 in flight, handle restarted", ours_pipelined_restarted, &plain_pipelined, theirs_pipelined);
    std::printf("(prepared and restarted against plain prepared text, fresh against plain argv)\n");
    const double pipelined_total = 2.0 * pipelined_requests * rounds;
    std::printf(
        "client CPU per pipelined request: redis-benchmark %.3f us, plain hiredis %.3f us, ours (prepared) "
        "%.3f us (%.2f of plain)\n",
        theirs_cpu / pipelined_total, plain_cpu / pipelined_total, ours_cpu / pipelined_total, ours_cpu / plain_cpu);
    std::printf("client CPU per pipelined request afresh: plain hiredis argv %.3f us, ours %.3f us (%.2f of plain)\n",
                plain_argv_cpu / pipelined_total, ours_fresh_cpu / pipelined_total, ours_fresh_cpu / plain_argv_cpu);
    const figures theirs_sync = theirs_blocking.medians();
    std::printf("%-36s SET %10.0f/s GET %10.0f/s\n", "redis-benchmark -c 1 -P 1", theirs_sync.set, theirs_sync.get);
    report("sync, prepared", ours_blocking, nullptr, theirs_blocking);
    report("sync, fresh command", ours_blocking_fresh, nullptr, theirs_blocking);
    return 0;
}
