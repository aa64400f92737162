// hiredis' output buffer as the non-blocking connection writes it in place:
// checked against hiredis' own append and write over a socket pair, so that
// a hiredis whose buffer no longer has the layout relied on fails here first.

#include <impl/redis/output_buffer.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace {

using orq::libs::core::redis::consume_output;
using orq::libs::core::redis::output_capacity;
using orq::libs::core::redis::pending_output;

struct context_deleter {
    void operator()(redisContext* _context) const { redisFree(_context); }
};

// What the peer of the socket pair has received so far.
std::string received(int _fd) {
    std::string bytes;
    char buffer[4096];
    ssize_t size;
    while ((size = ::recv(_fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
        bytes.append(buffer, static_cast<std::size_t>(size));
    }
    return bytes;
}

// Catches: a buffer read at the wrong place or length (hiredis' append not
// seen, or seen with stale bytes), a consumed prefix that hiredis' own write
// then sends again or skips past, and memory released or lost by consuming.
TEST(redis_output_buffer, in_place_consumption_agrees_with_hiredis_append_and_write) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // hiredis owns and closes fds[0] with the context.
    std::unique_ptr<redisContext, context_deleter> context(redisConnectFd(fds[0]));
    ASSERT_TRUE(context);
    ASSERT_EQ(context->err, 0) << context->errstr;

    EXPECT_TRUE(pending_output(*context).empty());
    ASSERT_EQ(redisAppendCommand(context.get(), "SET %s %b", "key", "v\0w", static_cast<std::size_t>(3)), REDIS_OK);
    const std::string set = std::string("*3\r\n$3\r\nSET\r\n$3\r\nkey\r\n$3\r\nv\0w\r\n", 31);
    EXPECT_EQ(std::string(pending_output(*context)), set);
    const std::size_t capacity = output_capacity(*context);
    EXPECT_GE(capacity, set.size());

    // Part of it written by us, the rest appended to and written by hiredis.
    ASSERT_EQ(::send(context->fd, set.data(), 5, MSG_NOSIGNAL), 5);
    consume_output(*context, 5);
    EXPECT_EQ(std::string(pending_output(*context)), set.substr(5));
    EXPECT_EQ(output_capacity(*context), capacity);
    ASSERT_EQ(redisAppendCommand(context.get(), "PING"), REDIS_OK);
    const std::string ping = "*1\r\n$4\r\nPING\r\n";
    EXPECT_EQ(std::string(pending_output(*context)), set.substr(5) + ping);
    int done = 0;
    while (done == 0) {
        ASSERT_EQ(redisBufferWrite(context.get(), &done), REDIS_OK) << context->errstr;
    }
    EXPECT_TRUE(pending_output(*context).empty());
    EXPECT_EQ(received(fds[1]), set + ping);

    // Consuming everything, or more than there is, leaves an empty buffer
    // that hiredis appends to as to a new one.
    ASSERT_EQ(redisAppendCommand(context.get(), "GET %s", "key"), REDIS_OK);
    consume_output(*context, 1000);
    EXPECT_TRUE(pending_output(*context).empty());
    ASSERT_EQ(redisAppendCommand(context.get(), "PING"), REDIS_OK);
    EXPECT_EQ(std::string(pending_output(*context)), ping);
    ::close(fds[1]);
}

}  // namespace
