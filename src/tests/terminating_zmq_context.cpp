// Preloaded into the agent by a test: remembers the ZeroMQ context of the
// agent's subscriber socket and, once the file named by ORQ_TERMINATE_TRIGGER
// exists, shuts that context down at the next receive on any socket, so that
// the subscriber's receive fails as it does when its context terminates under
// it. Every call goes on to the real libzmq.

#include <dlfcn.h>
#include <zmq.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<void*> subscriber_context{nullptr};

template <typename Function>
Function next_definition(const char* _name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, _name));
}

}  // namespace

extern "C" void* zmq_socket(void* _context, int _type) {
    static const auto real = next_definition<void* (*)(void*, int)>("zmq_socket");
    if (_type == ZMQ_SUB) {
        subscriber_context.store(_context);
    }
    return real(_context, _type);
}

extern "C" int zmq_msg_recv(zmq_msg_t* _message, void* _socket, int _flags) {
    static const char* const trigger = std::getenv("ORQ_TERMINATE_TRIGGER");
    static const auto real = next_definition<int (*)(zmq_msg_t*, void*, int)>("zmq_msg_recv");
    void* const context = subscriber_context.load();
    if (trigger != nullptr && context != nullptr && std::remove(trigger) == 0) {
        ::zmq_ctx_shutdown(context);
    }
    return real(_message, _socket, _flags);
}
