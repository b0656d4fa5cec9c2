#include "utils/dump/pickle_scan.hpp"

#include "core/ops.hpp"

#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zemlon::dump {
namespace {

[[noreturn]] void unreadable(const Call& c, py::handle context) {
  raise(c.name("MTDFormatError"), "The payload is not a readable pickle stream.", context);
}

// The same, with what is wrong with the stream as the context.
[[noreturn]] void unreadable(const Call& c, const char* why) {
  unreadable(c, ops::steal(PyObject_CallOneArg(PyExc_ValueError, py::str(why).ptr())));
}

// How the unpickler turns a string opcode's bytes into the str it pushes
// (pickle.loads with its default encoding, "ASCII").
enum class TextCodec : std::uint8_t { utf8, raw_unicode_escape, escaped_ascii, ascii };

// A str the stream pushed, kept as where its bytes are: only the strings a
// STACK_GLOBAL consumes are ever decoded.
struct Text {
  std::size_t at = 0, size = 0;
  TextCodec codec = TextCodec::utf8;
};

// One entry of the modelled stack: a run of values the scan does not need to
// know, a MARK, or a str. Runs keep a stream of a million pushed values in
// one entry.
struct Entry {
  enum Kind : std::uint8_t { values, mark, text } kind = values;
  std::uint64_t count = 0;  // values: how many
  Text str;                 // text
};

// The memo's keys as disjoint ranges (MEMOIZE fills them densely, so a
// stream that memoizes everything keeps one range), and the strs it holds.
class Memo {
 public:
  std::uint64_t size() const { return size_; }
  bool has(std::uint64_t key) const {
    auto it = ranges_.upper_bound(key);
    return it != ranges_.begin() && key < std::prev(it)->second;
  }
  void put(std::uint64_t key, const Entry& value) {
    if (!has(key)) insert(key);
    if (value.kind == Entry::text)
      texts_[key] = value.str;
    else
      texts_.erase(key);
  }
  Entry get(std::uint64_t key) const {
    auto it = texts_.find(key);
    if (it == texts_.end()) return Entry{Entry::values, 1, {}};
    return Entry{Entry::text, 0, it->second};
  }

 private:
  void insert(std::uint64_t key) {
    ++size_;
    auto next = ranges_.upper_bound(key);  // first range starting after key
    bool joins_previous = next != ranges_.begin() && std::prev(next)->second == key;
    bool joins_next = next != ranges_.end() && next->first == key + 1;
    if (joins_previous && joins_next) {
      std::prev(next)->second = next->second;
      ranges_.erase(next);
    } else if (joins_previous) {
      std::prev(next)->second = key + 1;
    } else if (joins_next) {
      std::uint64_t end = next->second;
      ranges_.erase(next);
      ranges_.emplace(key, end);
    } else {
      ranges_.emplace(key, key + 1);
    }
  }

  std::map<std::uint64_t, std::uint64_t> ranges_;  // start -> end (exclusive)
  std::unordered_map<std::uint64_t, Text> texts_;
  std::uint64_t size_ = 0;
};

// The unpickler's two stacks (values and marks) as one list of entries.
class Stack {
 public:
  explicit Stack(const Call& c) : c_(c) {}

  void push(const Entry& e) {
    if (e.kind == Entry::values && !entries_.empty() && entries_.back().kind == Entry::values) {
      entries_.back().count += e.count;
      return;
    }
    entries_.push_back(e);
  }
  void push_values(std::uint64_t n = 1) { push(Entry{Entry::values, n, {}}); }
  void push_text(const Text& t) { entries_.push_back(Entry{Entry::text, 0, t}); }

  // The top value, which must not be a MARK (as DUP, PUT and MEMOIZE need).
  Entry top() const {
    if (entries_.empty() || entries_.back().kind == Entry::mark) unreadable(c_, "stack underflow");
    const Entry& e = entries_.back();
    return e.kind == Entry::values ? Entry{Entry::values, 1, {}} : e;
  }
  Entry pop() {
    Entry e = top();
    if (entries_.back().kind == Entry::values && --entries_.back().count > 0) return e;
    entries_.pop_back();
    return e;
  }
  void pop(int n) {
    for (int i = 0; i < n; ++i) pop();
  }
  // Everything down to the topmost MARK, which goes too; how many values that was.
  std::uint64_t pop_to_mark() {
    std::uint64_t n = 0;
    while (!entries_.empty() && entries_.back().kind != Entry::mark) {
      n += entries_.back().kind == Entry::values ? entries_.back().count : 1;
      entries_.pop_back();
    }
    if (entries_.empty()) unreadable(c_, "no MARK to pop to");
    entries_.pop_back();
    return n;
  }
  // POP: the top value, or the MARK on top.
  void pop_value_or_mark() {
    if (!entries_.empty() && entries_.back().kind == Entry::mark)
      entries_.pop_back();
    else
      pop();
  }
  void mark() { entries_.push_back(Entry{Entry::mark, 0, {}}); }

 private:
  const Call& c_;
  std::vector<Entry> entries_;
};

// The bytes of the stream and the reads the unpickler makes of them.
class Reader {
 public:
  Reader(const Call& c, const char* data, std::size_t size) : c_(c), p_(data), n_(size) {}

  bool done() const { return at_ >= n_; }
  std::size_t at() const { return at_; }
  const char* bytes(std::size_t at) const { return p_ + at; }

  unsigned char byte() {
    need(1);
    return static_cast<unsigned char>(p_[at_++]);
  }
  // A little-endian unsigned integer of `width` bytes.
  std::uint64_t le(int width) {
    need(static_cast<std::size_t>(width));
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p_[at_ + static_cast<std::size_t>(i)]);
    at_ += static_cast<std::size_t>(width);
    return v;
  }
  // A length-prefixed argument: its offset, after checking that it is there.
  std::size_t skip(std::uint64_t size) {
    if (size > n_ - at_) unreadable(c_, "the data ends inside an opcode's argument");
    std::size_t start = at_;
    at_ += static_cast<std::size_t>(size);
    return start;
  }
  // Only that `size` more bytes are there.
  void require(std::uint64_t size) const {
    if (size > n_ - at_) unreadable(c_, "a frame runs past the end of the data");
  }
  // A line the unpickler reads: up to and including a newline, which must be
  // there; the unpickler refuses lines shorter than `min_size` (newline included).
  std::string_view line(std::size_t min_size = 1) {
    const void* nl = std::memchr(p_ + at_, '\n', n_ - at_);
    if (nl == nullptr) unreadable(c_, "the data ends inside a line");
    std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - p_) + 1;
    std::string_view s(p_ + at_, end - at_);
    at_ = end;
    if (s.size() < min_size) unreadable(c_, "an empty line where the opcode needs text");
    return s;
  }

 private:
  void need(std::size_t k) const {
    if (k > n_ - at_) unreadable(c_, "the data ends inside an opcode");
  }
  const Call& c_;
  const char* p_;
  std::size_t n_;
  std::size_t at_ = 0;
};

py::object decode(const Call& c, const char* s, std::size_t n, TextCodec codec) {
  auto size = static_cast<Py_ssize_t>(n);
  PyObject* r = nullptr;
  switch (codec) {
    case TextCodec::utf8:
      r = PyUnicode_DecodeUTF8(s, size, "surrogatepass");
      break;
    case TextCodec::raw_unicode_escape:
      r = PyUnicode_DecodeRawUnicodeEscape(s, size, "strict");
      break;
    case TextCodec::ascii:
      r = PyUnicode_DecodeASCII(s, size, "strict");
      break;
    case TextCodec::escaped_ascii: {
      PyObject* raw = PyBytes_DecodeEscape(s, size, nullptr, 0, nullptr);
      if (raw != nullptr) {
        r = PyUnicode_DecodeASCII(PyBytes_AS_STRING(raw), PyBytes_GET_SIZE(raw), "strict");
        Py_DECREF(raw);
      }
      break;
    }
  }
  if (r == nullptr) {
    // The unpickler fails on this string where the stream pushes it.
    py::error_already_set e;
    if (!e.matches(PyExc_Exception)) throw e;
    unreadable(c, e.value());
  }
  return py::reinterpret_steal<py::object>(r);
}

// A decimal memo index of a protocol 0 GET or PUT line, read as int(line) reads it.
std::int64_t decimal_index(const Call& c, std::string_view line) {
  std::string text(line.substr(0, line.size() - 1));
  PyObject* v = PyLong_FromString(text.c_str(), nullptr, 10);
  if (v == nullptr) {
    py::error_already_set e;
    if (!e.matches(PyExc_Exception)) throw e;
    unreadable(c, e.value());
  }
  int overflow = 0;
  long long i = PyLong_AsLongLongAndOverflow(v, &overflow);
  Py_DECREF(v);
  if (overflow != 0) unreadable(c, "a memo index out of range");
  return i;
}

// The scan of one stream. It reads the opcodes as the unpickler does
// (pickle.loads: protocols 0 to 5, str arguments decoded as it decodes them,
// Python 2 names mapped by the protocol in force at each lookup) and follows
// the stack and the memo only as far as a STACK_GLOBAL needs: which values are
// strs, and which strs. Memory grows with the strs still on the stack or in
// the memo, never with the values around them.
class Scan {
 public:
  Scan(const Call& c, const char* data, std::size_t size)
      : c_(c), in_(c, data, size), stack_(c), inverted_registry_(py::module_::import("copyreg").attr("_inverted_registry")) {}

  void run() {
    for (;;) {
      if (in_.done()) unreadable(c_, "the data ends before a STOP opcode");
      if (!step(in_.byte())) return;
    }
  }

  py::list names() const {
    PyObject* listed = PySequence_List(names_.ptr());
    if (listed == nullptr) throw py::error_already_set();
    auto sorted = py::reinterpret_steal<py::list>(listed);
    if (PyList_Sort(sorted.ptr()) < 0) throw py::error_already_set();
    return sorted;
  }

  std::optional<bool> python2_names() const {
    if (mapped_ && unmapped_) return std::nullopt;
    return !unmapped_;
  }

 private:
  void add(py::handle module, py::handle name) {
    (proto_ < 3 ? mapped_ : unmapped_) = true;
    auto [m, n] = effective_global(module, name, proto_ < 3);
    names_.add(py::str(m) + py::str(".") + py::str(n));
  }

  // GLOBAL and INST: "module\nname\n", decoded as the unpickler decodes each.
  void global_lines(TextCodec codec) {
    std::string_view module = in_.line(2), name = in_.line(2);
    py::object m = decode(c_, module.data(), module.size() - 1, codec);
    py::object n = decode(c_, name.data(), name.size() - 1, codec);
    add(m, n);
  }

  void text(std::size_t at, std::size_t size, TextCodec codec) { stack_.push_text(Text{at, size, codec}); }

  py::object text_value(const Text& t) { return decode(c_, in_.bytes(t.at), t.size, t.codec); }

  void memo_put(std::int64_t key) {
    if (key < 0) unreadable(c_, "a negative memo index");
    memo_.put(static_cast<std::uint64_t>(key), stack_.top());
  }
  void memo_get(std::uint64_t key) {
    if (!memo_.has(key)) unreadable(c_, "a memo index with no entry");
    stack_.push(memo_.get(key));
  }

  void extension(std::int64_t code) {
    if (code <= 0) unreadable(c_, "an extension code below 1");
    py::object pair = inverted_registry_.attr("get")(py::int_(code));
    if (pair.is_none())
      raise(c_.name("MTDFormatError"), message("The payload uses extension code ", py::int_(code), ", which is not registered."));
    add(ops::item(pair, py::int_(0)), ops::item(pair, py::int_(1)));
    stack_.push_values();
  }

  // One opcode; false after STOP.
  bool step(unsigned char op) {
    switch (op) {
      // Values pushed from an argument of their own.
      case 'I': case 'L': case 'F':
        in_.line(2);
        stack_.push_values();
        break;
      case 'J': in_.skip(4); stack_.push_values(); break;
      case 'K': in_.skip(1); stack_.push_values(); break;
      case 'M': in_.skip(2); stack_.push_values(); break;
      case 'G': in_.skip(8); stack_.push_values(); break;
      case 0x8a: in_.skip(in_.le(1)); stack_.push_values(); break;  // LONG1
      case 0x8b: {                                                   // LONG4
        std::uint64_t n = in_.le(4);
        if (n & 0x80000000u) unreadable(c_, "a negative length");
        in_.skip(n);
        stack_.push_values();
        break;
      }
      case 'B': in_.skip(in_.le(4)); stack_.push_values(); break;     // BINBYTES
      case 'C': in_.skip(in_.le(1)); stack_.push_values(); break;     // SHORT_BINBYTES
      case 0x8e: case 0x96: in_.skip(in_.le(8)); stack_.push_values(); break;  // BINBYTES8, BYTEARRAY8
      case 'N': case 0x88: case 0x89:                                  // NONE, NEWTRUE, NEWFALSE
      case ']': case ')': case '}': case 0x8f:                        // empty list, tuple, dict, set
        stack_.push_values();
        break;

      // Strings: the candidates for a STACK_GLOBAL.
      case 'S': {  // STRING: a quoted, escaped line
        std::string_view s = in_.line();
        std::size_t n = s.size() - 1;
        if (n < 2 || s[0] != s[n - 1] || (s[0] != '\'' && s[0] != '"')) unreadable(c_, "a STRING argument without quotes");
        text(in_.at() - s.size() + 1, n - 2, TextCodec::escaped_ascii);
        break;
      }
      case 'V': {  // UNICODE: a raw-unicode-escape line
        std::string_view s = in_.line();
        text(in_.at() - s.size(), s.size() - 1, TextCodec::raw_unicode_escape);
        break;
      }
      case 'T': {  // BINSTRING: a signed length
        std::uint64_t n = in_.le(4);
        if (n & 0x80000000u) unreadable(c_, "a negative length");
        text(in_.skip(n), n, TextCodec::ascii);
        break;
      }
      case 'U': { std::uint64_t n = in_.le(1); text(in_.skip(n), n, TextCodec::ascii); break; }
      case 0x8c: { std::uint64_t n = in_.le(1); text(in_.skip(n), n, TextCodec::utf8); break; }
      case 'X': { std::uint64_t n = in_.le(4); text(in_.skip(n), n, TextCodec::utf8); break; }
      case 0x8d: { std::uint64_t n = in_.le(8); text(in_.skip(n), n, TextCodec::utf8); break; }

      // Containers and calls: values in, one value out.
      case 'a': stack_.pop(2); stack_.push_values(); break;            // APPEND
      case 's': stack_.pop(3); stack_.push_values(); break;            // SETITEM
      case 0x85: stack_.pop(1); stack_.push_values(); break;           // TUPLE1
      case 0x86: stack_.pop(2); stack_.push_values(); break;           // TUPLE2
      case 0x87: stack_.pop(3); stack_.push_values(); break;           // TUPLE3
      case 'R': case 'b': case 0x81:                                   // REDUCE, BUILD, NEWOBJ
        stack_.pop(2);
        stack_.push_values();
        break;
      case 0x92: stack_.pop(3); stack_.push_values(); break;           // NEWOBJ_EX
      case 0x98: case 'Q': stack_.pop(1); stack_.push_values(); break;  // READONLY_BUFFER, BINPERSID
      case 'e': case 'u': case 0x90:                                   // APPENDS, SETITEMS, ADDITEMS
        stack_.pop_to_mark();
        stack_.pop();
        stack_.push_values();
        break;
      case 'l': case 't': case 'd': case 0x91:                         // LIST, TUPLE, DICT, FROZENSET
        stack_.pop_to_mark();
        stack_.push_values();
        break;
      case 'o':                                                        // OBJ: class and arguments
        if (stack_.pop_to_mark() < 1) unreadable(c_, "stack underflow");
        stack_.push_values();
        break;

      // Stack and memo.
      case '(': stack_.mark(); break;
      case '1': stack_.pop_to_mark(); break;
      case '0': stack_.pop_value_or_mark(); break;
      case '2': stack_.push(stack_.top()); break;
      case 'g': {
        std::int64_t key = decimal_index(c_, in_.line());
        if (key < 0) unreadable(c_, "a memo index with no entry");
        memo_get(static_cast<std::uint64_t>(key));
        break;
      }
      case 'h': memo_get(in_.le(1)); break;
      case 'j': memo_get(in_.le(4)); break;
      case 'p': memo_put(decimal_index(c_, in_.line())); break;
      case 'q': memo_put(static_cast<std::int64_t>(in_.le(1))); break;
      case 'r': memo_put(static_cast<std::int64_t>(in_.le(4))); break;
      case 0x94: memo_put(static_cast<std::int64_t>(memo_.size())); break;  // MEMOIZE

      // Globals.
      case 'c':  // GLOBAL: UTF-8 lines
        global_lines(TextCodec::utf8);
        stack_.push_values();
        break;
      case 'i':  // INST: ASCII lines, then the arguments down to the MARK
        global_lines(TextCodec::ascii);
        stack_.pop_to_mark();
        stack_.push_values();
        break;
      case 0x93: {  // STACK_GLOBAL
        Entry name = stack_.pop(), module = stack_.pop();
        if (module.kind != Entry::text || name.kind != Entry::text)
          raise(c_.name("MTDFormatError"),
                "The payload computes the name of a global while it loads; its imports cannot be listed.");
        add(text_value(module.str), text_value(name.str));
        stack_.push_values();
        break;
      }
      case 0x82: extension(static_cast<std::int64_t>(in_.le(1))); break;
      case 0x83: extension(static_cast<std::int64_t>(in_.le(2))); break;
      case 0x84: extension(static_cast<std::int32_t>(static_cast<std::uint32_t>(in_.le(4)))); break;

      // Framing and the rest.
      case 0x80: {  // PROTO: governs the name mapping of the lookups that follow
        unsigned char p = in_.byte();
        if (p > 5) unreadable(c_, "an unsupported protocol");
        proto_ = p;
        break;
      }
      case 0x95: {  // FRAME: the unpickler only checks that the frame is there
        in_.require(in_.le(8));
        break;
      }
      case 'P': {  // PERSID: an ASCII line
        std::string_view s = in_.line();
        decode(c_, s.data(), s.size() - 1, TextCodec::ascii);
        stack_.push_values();
        break;
      }
      case '.':  // STOP
        stack_.pop();
        return false;
      case 0x97:
        unreadable(c_, "out-of-band data, which a dump does not carry");
      default:
        unreadable(c_, "a byte that is no opcode");
    }
    return true;
  }

  const Call& c_;
  Reader in_;
  Stack stack_;
  Memo memo_;
  py::object inverted_registry_;
  py::set names_;
  int proto_ = 0;
  bool mapped_ = false, unmapped_ = false;  // lookups made under protocols below 3, and from 3 on
};

}  // namespace

std::pair<py::object, py::object> effective_global(py::handle module, py::handle name, bool python2_names) {
  auto m = py::reinterpret_borrow<py::object>(module), n = py::reinterpret_borrow<py::object>(name);
  if (!python2_names) return {m, n};
  py::module_ compat = py::module_::import("_compat_pickle");
  py::object renamed = compat.attr("NAME_MAPPING").attr("get")(py::make_tuple(m, n));
  if (!renamed.is_none()) return {ops::item(renamed, py::int_(0)), ops::item(renamed, py::int_(1))};
  py::object moved = compat.attr("IMPORT_MAPPING").attr("get")(m);
  if (!moved.is_none()) m = moved;
  return {m, n};
}

PickleScan scan_pickle(const Call& c, py::handle data) {
  // Bytes are immutable: the view stays valid while the scan calls into
  // Python (name mapping, the extension registry).
  if (!PyBytes_Check(data.ptr())) raise(PyExc_TypeError, "the payload must be bytes");
  auto bytes = py::reinterpret_borrow<py::object>(data);
  Scan scan(c, PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
  scan.run();
  return {scan.names(), scan.python2_names()};
}

py::list pickle_globals(const Call& c, py::handle data) { return scan_pickle(c, data).names; }

}  // namespace zemlon::dump
