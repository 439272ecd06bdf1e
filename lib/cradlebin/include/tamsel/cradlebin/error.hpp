#pragma once
// CradleBinError: the one error type of the cradleBin library. Each value keeps
// its display text and, for the kinds that wrap a lower error, that error's text
// as its cause, which the front end prints again under "Caused by:".
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "tamsel/base/io_error.hpp"

namespace tamsel::cradlebin {

class CradleBinError {
public:
    enum class Kind {
        InvalidCorvelName,
        InvalidVersion,
        InvalidFlintBinName,
        FlintBinsDirNotFound,
        NoFlintBinsFound,
        OutputIsFlintBin,
        ArchiveCreation,
        MetadataParse,
        MetadataSerialize,
        PayloadBoundaryNotFound,
        Io,
        TaskJoin,
        Validation,
    };

    static CradleBinError invalid_corvel_name(const std::string& name);
    static CradleBinError invalid_version(const std::string& version);
    // `quoted`: the path already escaped and quoted, as fmt's "{:?}" shows it.
    static CradleBinError invalid_flintbin_name(const std::string& quoted);
    static CradleBinError flintbins_dir_not_found(const std::string& dir);
    static CradleBinError no_flintbins_found(const std::string& corvel, const std::string& dir);
    static CradleBinError output_is_flintbin(const std::string& output, const std::string& flintbin);
    static CradleBinError archive_creation(const base::IoError& e);
    static CradleBinError metadata_parse(const std::string& toml_error);
    static CradleBinError metadata_serialize(const std::string& toml_error);
    static CradleBinError payload_boundary_not_found();
    static CradleBinError io(const base::IoError& e);
    static CradleBinError task_join(const std::string& task_error);
    static CradleBinError validation(const std::string& text);

    Kind kind() const { return kind_; }
    // The display text.
    const std::string& message() const { return message_; }
    // The wrapped lower error's text, for the kinds that expose one.
    const std::optional<std::string>& cause() const { return cause_; }

private:
    CradleBinError(Kind kind, std::string message, std::optional<std::string> cause = std::nullopt)
        : kind_(kind), message_(std::move(message)), cause_(std::move(cause)) {}
    Kind kind_;
    std::string message_;
    std::optional<std::string> cause_;
};

template <class T>
using Result = std::expected<T, CradleBinError>;

// An I/O result as a library result: the operating-system error becomes an `io` error.
template <class T>
Result<T> io_result(base::IoResult<T>&& r) {
    if (!r) return std::unexpected(CradleBinError::io(r.error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*r);
    }
}

}  // namespace tamsel::cradlebin
