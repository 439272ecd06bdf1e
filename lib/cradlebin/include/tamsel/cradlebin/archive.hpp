#pragma once
// The payload archive of a cradleBin: a GNU tar archive built in memory and
// compressed as one gzip member at level 9.
#include <cstdint>
#include <string>
#include <string_view>

#include "tamsel/cradlebin/error.hpp"

namespace tamsel::cradlebin {

// Writes GNU tar entries into one growing buffer. Every entry is a regular file
// with mode 0755, modification time 0 and empty owner fields; names over 100
// bytes go into a GNU long-name entry in front of the file's own header.
class TarWriter {
public:
    static constexpr std::size_t block = 512;

    // Bytes a file entry of this name and size takes, long-name entry included.
    static std::size_t entry_size(std::string_view name, std::uint64_t size);
    // Bytes of the two zero blocks that end an archive.
    static constexpr std::size_t trailer_size = 2 * block;

    void reserve(std::size_t bytes) { buffer_.reserve(bytes); }
    void append_file(std::string_view name, std::string_view content);
    // Two zero blocks; the archive is complete after this.
    void finish();

    const std::string& bytes() const { return buffer_; }
    std::string take() { return std::move(buffer_); }

private:
    void append_header(std::string_view name, std::uint64_t size, char type, std::string_view mode, bool owner_zero);
    void append_padded(std::string_view data);
    std::string buffer_;
};

// One gzip member: deflate level 9, header with no name or comment, MTIME 0, XFL 2, OS 255.
// Large inputs are cut into `parts` pieces (0: one per available core) that are
// compressed at the same time and joined into one deflate stream; see archive.cpp.
Result<std::string> gzip_best(std::string_view data, unsigned parts = 0);

// Makes a complete raw deflate stream continuable: its final block's BFINAL bit is
// cleared and an empty stored block brings it to a byte boundary, so another
// stream can follow it. False (and `stream` unchanged) when it is not a complete stream.
bool make_continuable(std::string& stream);

}  // namespace tamsel::cradlebin
