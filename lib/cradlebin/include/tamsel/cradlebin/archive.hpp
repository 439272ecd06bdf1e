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
Result<std::string> gzip_best(std::string_view data);

}  // namespace tamsel::cradlebin
