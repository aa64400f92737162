#pragma once

#include <core/source_location.hpp>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace orq::libs::core::detail {

// Names the handler that runs now on the calling thread after the place that
// posted it, for the stall reports of its loop ("<file>:<line>"). Does nothing
// on a thread that no stall report watches, or for an empty file. The file
// must be a string literal (as source_location's are): a report may read it
// from another thread while the handler runs.
void name_handler(const char* _file, std::size_t _file_size, std::int64_t _line) noexcept;

// A posted function object together with the location of its post.
template <typename Handler>
class located_handler {
public:
    located_handler(Handler&& _handler, const source_location& _location)
        : m_handler(std::move(_handler)),
          m_file(_location.file().data()),
          m_file_size(_location.file().size()),
          m_line(_location.line()) {}
    located_handler(const Handler& _handler, const source_location& _location)
        : m_handler(_handler),
          m_file(_location.file().data()),
          m_file_size(_location.file().size()),
          m_line(_location.line()) {}

    void operator()() {
        name_handler(m_file, m_file_size, m_line);
        m_handler();
    }

private:
    Handler m_handler;
    const char* m_file;
    std::size_t m_file_size;
    std::int64_t m_line;
};

}  // namespace orq::libs::core::detail
