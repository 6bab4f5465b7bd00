#pragma once

// The body of the message as read from a file or from standard input, held once.

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace cli {

class BodyBuffer {
public:
    /// Reads the descriptor to its end, after what was read before; false on a read error,
    /// with errno telling why.
    bool readAll(int descriptor);
    std::string_view view() const { return {data_.get(), size_}; }

private:
    void reserve(std::size_t capacity);

    struct Free {
        void operator()(char *memory) const { std::free(memory); }
    };
    std::unique_ptr<char, Free> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

} // namespace cli
