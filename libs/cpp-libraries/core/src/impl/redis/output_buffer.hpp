#pragma once

// hiredis' output buffer read and consumed in place. hiredis keeps what it
// has yet to send in its context's `obuf`, an sds string; these are the only
// functions that rely on that layout, and the tests check them against
// hiredis' own append and write.

#include <hiredis/hiredis.h>

#include <boost/utility/string_view.hpp>

#include <cstddef>

namespace orq::libs::core::redis {

// What is queued and not written yet.
boost::string_view pending_output(const redisContext& _context);

// The memory the buffer holds, what is queued included.
std::size_t output_capacity(const redisContext& _context);

// Drops the first _written bytes (at most what is queued), as hiredis does
// after a partial write, keeping the buffer's memory.
void consume_output(redisContext& _context, std::size_t _written);

}  // namespace orq::libs::core::redis
