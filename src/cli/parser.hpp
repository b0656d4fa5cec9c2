// The command's words: argparse, told to repeat no value in its errors, the
// options several subcommands share, and what the key options name.
#pragma once

#include "core/native_function.hpp"

namespace zemlon::cli {

inline constexpr auto kUsageError = params("self", "message");
inline constexpr auto kChecksumArgument = params("text");

// ArgumentParser.error: one line on stderr and exit status 2, without the
// usage block argparse would print first, and without any value.
py::object usage_error(const Call& c);
// --checksum: the SHA-256 hex digest save_dump returned, in either case.
py::object checksum_argument(const Call& c);

// The top parser (with --version) and its subparsers action.
struct TopParser {
  py::object parser, commands;
};
TopParser top_parser(const Call& c);

// The parser's error for `text`; it does not return.
[[noreturn]] void usage(py::handle parser, py::handle text);

inline constexpr const char* kSourceHelp =
    "a .mtd file, its http(s) URL, or an object storage URL (s3://, gs://, az://, memory://, ...)";
// The source argument and --storage-option.
void add_source(py::handle parser, const char* help);
// --passphrase-env / --passphrase-file.
void add_key_options(py::handle parser);

// {"KEY": VALUE} of the --storage-option words, or None when there are none.
py::object storage_options(const Call& c, py::handle parser, py::handle words);

// The key named by --passphrase-env / --passphrase-file (or their --new-
// forms), or None.
py::object key_from(const Call& c, py::handle parser, const char* env_option, py::handle env_name,
                    const char* file_option, py::handle file_path);

}  // namespace zemlon::cli
