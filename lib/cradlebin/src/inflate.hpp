#pragma once
// Raw deflate decoding under the gzip reader: ISA-L, or zlib where the build found no ISA-L (CMake's TAMSEL_INFLATE).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

namespace tamsel::cradlebin::detail {

// One deflate stream at a time, fed in pieces; `reset` starts the next one.
class RawInflate {
public:
    struct Step {
        std::size_t used = 0;      // input bytes taken
        std::size_t produced = 0;  // bytes written to the output
        bool ended = false;        // the final block is done
    };
    enum class Fault { damaged, out_of_memory };
    struct Failure {
        Fault fault;
        const char* reason;  // what is wrong with the data, in zlib's words; static text
    };

    RawInflate();
    RawInflate(const RawInflate&) = delete;
    RawInflate& operator=(const RawInflate&) = delete;
    ~RawInflate();

    // False when the decoder's state could not be allocated.
    bool ready() const;
    void reset();
    // Decodes as much of `in` as fits into `out`. Returns when the input is used up, the output is full,
    // or the stream has ended.
    std::expected<Step, Failure> step(std::string_view in, std::span<unsigned char> out);
    // Once a step has ended the stream: the input it had taken past the stream's last byte (ISA-L reads
    // up to eight bytes ahead), which belongs to what follows.
    std::string_view read_ahead() const;

    static std::uint32_t crc32(std::uint32_t crc, std::string_view data);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tamsel::cradlebin::detail
