#pragma once

#include <chrono>
#include <string>

namespace orq::libs::core::redis {

// The time-outs and the back-off of a connection, in one place.
struct connection_options {
    // Each step of making a connection (the name lookup and the connect
    // together, then the session set-up) gives up after this long.
    std::chrono::milliseconds connect_timeout{1500};
    // How long a command may wait for its reply.
    std::chrono::milliseconds command_timeout{10000};
    // The wait before the first new attempt after a loss; it doubles with
    // each failed attempt, up to last_backoff, and starts again once up.
    std::chrono::milliseconds first_backoff{100};
    std::chrono::milliseconds last_backoff{3200};
    // Whether a connection that never came up is tried again (after the
    // back-off) instead of being given up at its first failure.
    bool retry_before_first_up = false;
    // What the session set-up waits for a reply to, as the report of its
    // time-out names it ("no reply to SELECT within 1500 ms").
    std::string session_setup = "SELECT";
};

// The life of a connection to a server, as one state machine:
//
//   idle -> connecting -> selecting -> up -> (lost) -> backing_off -> connecting ...
//
// "connecting" makes the connections (for a context, the non-blocking one);
// "selecting" sets the session up on them (SELECT, and the blocking
// connection); "up" takes commands. A failure in any of these, or a step that
// takes longer than the connect time-out, loses the connection: everything is
// closed (pending commands end then) and, after the back-off, made again.
//
// The machine holds no sockets and no timers: it is stepped by the events
// below and asks its owner, through `actions`, to carry out what each step
// needs. Its single timer is the owner's: arm() replaces whatever was armed.
// Everything runs on one thread.
class connection_machine {
public:
    using clock = std::chrono::steady_clock;

    enum class state { idle, connecting, selecting, up, backing_off, stopped };

    class actions {
    public:
        virtual clock::time_point now() = 0;
        // Start making the connections; connected() or failed() follows.
        virtual void open() = 0;
        // The connections are made: set the session up; selected() or
        // failed() follows.
        virtual void select() = 0;
        // Close every connection for the reason given: the commands still
        // pending end now (once each), and nothing of the old connections
        // reports any more. The owner may be gone when this returns: it is
        // the last action of a step.
        virtual void close(const std::string& _reason) = 0;
        // Call timer() at _at (or soon after), instead of what was armed.
        virtual void arm(clock::time_point _at) = 0;
        virtual void disarm() = 0;
        // The connection came up (true) or went, or never came up (false,
        // with the reason). Reports alternate: up, down, up, ...; the first
        // may be either.
        virtual void report(bool _up, const std::string& _reason) = 0;

    protected:
        ~actions() = default;
    };

    connection_machine(actions& _actions, connection_options _options)
        : m_actions(_actions), m_options(_options), m_backoff(_options.first_backoff) {}
    connection_machine(const connection_machine&) = delete;
    connection_machine& operator=(const connection_machine&) = delete;

    // Events. Those that do not fit the current state are ignored: a loss
    // reported twice (by both connections, or by a connection that closing
    // took down) is handled once.
    void start();
    void connected();
    void selected();
    void failed(const std::string& _reason);
    void timer();
    // Nothing more happens: no action follows (the owner closes what it has).
    void stop();

    state get_state() const { return m_state; }
    // Commands are taken only while up.
    bool is_up() const { return m_state == state::up; }
    const connection_options& options() const { return m_options; }
    void set_command_timeout(std::chrono::milliseconds _timeout) { m_options.command_timeout = _timeout; }
    // The wait before the next attempt, should the connection be lost now.
    std::chrono::milliseconds next_backoff() const { return m_backoff; }

private:
    void lose(const std::string& _reason);

    actions& m_actions;
    connection_options m_options;
    state m_state = state::idle;
    std::chrono::milliseconds m_backoff;
    bool m_ever_up = false;
    // What the last report said: nothing yet, up or down.
    enum class reported { nothing, up, down } m_reported = reported::nothing;
};

const char* to_string(connection_machine::state _state);

}  // namespace orq::libs::core::redis
