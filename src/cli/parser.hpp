// The command's words: argparse, told to repeat no value in its errors, the
// options several subcommands share, and what the key options name.
#pragma once

#include "core/native_function.hpp"

namespace zemlon::cli {

inline constexpr auto kUsageError = declare("_usage_error",
            {{"self"}, {"message", "str"}},
            "NoReturn",
            "ArgumentParser.error for the command: one line on stderr that repeats no value, "
            "then exit status 2.");
inline constexpr auto kChecksumArgument = declare("_checksum_argument",
            {{"text", "str"}},
            "str",
            "The --checksum value: 64 hexadecimal digits, returned in lower case; anything "
            "else is argparse.ArgumentTypeError.");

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
// The source argument (one, or with `several` one or more) and --storage-option.
void add_source(py::handle parser, const char* help, bool several = false);
// --passphrase-env / --passphrase-file.
void add_key_options(py::handle parser);

// {"KEY": VALUE} of the --storage-option words, or None when there are none.
py::object storage_options(const Call& c, py::handle parser, py::handle words);

// Whether a word given where a name belongs (a variable's, a file's) is
// rather a key: it holds "=" (Base64 padding, which no variable's name
// holds), or it is the Base64 text of a 32-byte key.
bool looks_like_a_key(const Call& c, py::handle word);

// The key named by --passphrase-env / --passphrase-file (or their --new-
// forms), or None.
py::object key_from(const Call& c, py::handle parser, const char* env_option, py::handle env_name,
                    const char* file_option, py::handle file_path);

}  // namespace zemlon::cli
