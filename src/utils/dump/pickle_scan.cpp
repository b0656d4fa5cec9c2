#include "utils/dump/pickle_scan.hpp"

#include "core/ops.hpp"

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zemlon::dump {
namespace {

// What the scan knows about a stack slot: a MARK, a str it saw pushed, or
// something it does not need to know.
struct Slot {
  enum Kind { unknown, mark, text } kind = unknown;
  py::object value;
};

[[noreturn]] void unreadable(const Call& c, py::handle context = py::handle()) {
  raise(c.name("MTDFormatError"), "The payload is not a readable pickle stream.", context);
}

class StackModel {
 public:
  explicit StackModel(const Call& c) : c_(c) {}

  Slot pop() {
    if (stack_.empty() || stack_.back().kind == Slot::mark) unreadable(c_);
    Slot s = std::move(stack_.back());
    stack_.pop_back();
    return s;
  }
  void pop_to_mark() {
    while (!stack_.empty() && stack_.back().kind != Slot::mark) stack_.pop_back();
    if (stack_.empty()) unreadable(c_);
    stack_.pop_back();
  }
  const Slot& top() const {
    if (stack_.empty()) unreadable(c_);
    return stack_.back();
  }
  void push(Slot s) { stack_.push_back(std::move(s)); }

  void memo_put(long long index, const Slot& s) { memo_[index] = s; }
  void memo_put_next(const Slot& s) { memo_[static_cast<long long>(memo_.size())] = s; }
  Slot memo_get(long long index) const {
    auto it = memo_.find(index);
    if (it == memo_.end()) unreadable(c_);
    return it->second;
  }

 private:
  const Call& c_;
  std::vector<Slot> stack_;
  std::unordered_map<long long, Slot> memo_;
};

// An opcode's integer argument; one beyond any memo is a damaged stream.
long long memo_index(const Call& c, py::handle arg) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(arg.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0) unreadable(c);
  return v;
}

bool pushes_text(std::string_view op) {
  return op == "SHORT_BINUNICODE" || op == "BINUNICODE" || op == "BINUNICODE8" || op == "UNICODE" || op == "STRING" ||
         op == "BINSTRING" || op == "SHORT_BINSTRING";
}

// The generic stack effect that pickletools documents for every opcode: the
// items before a MARK are taken to it, the rest one by one.
void apply_stack_effect(StackModel& stack, py::handle opcode, py::handle markobject) {
  py::tuple before = py::tuple(opcode.attr("stack_before"));
  py::tuple after = py::tuple(opcode.attr("stack_after"));
  Py_ssize_t n = py::len(before), mark_at = -1;
  for (Py_ssize_t i = 0; i < n; ++i)
    if (PyTuple_GET_ITEM(before.ptr(), i) == markobject.ptr()) mark_at = i;
  if (mark_at >= 0) {
    stack.pop_to_mark();
    n = mark_at;
  }
  for (Py_ssize_t i = 0; i < n; ++i) stack.pop();
  for (Py_ssize_t i = 0, m = py::len(after); i < m; ++i)
    stack.push(Slot{PyTuple_GET_ITEM(after.ptr(), i) == markobject.ptr() ? Slot::mark : Slot::unknown, py::object()});
}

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

py::list pickle_globals(const Call& c, py::handle data) {
  py::module_ pickletools = py::module_::import("pickletools");
  py::object markobject = pickletools.attr("markobject");
  py::object inverted_registry = py::module_::import("copyreg").attr("_inverted_registry");
  py::object genops = pickletools.attr("genops")(data);

  StackModel stack(c);
  py::set names;
  long proto = 0;
  auto add = [&](py::handle module, py::handle name) {
    auto [m, n] = effective_global(module, name, proto < 3);
    names.add(py::str(m) + py::str(".") + py::str(n));
  };

  for (;;) {
    py::object item;
    try {
      item = ops::next(genops);
    } catch (py::error_already_set& e) {
      // Damage of any kind ends the audit; the parser's own error says where.
      if (e.matches(PyExc_Exception)) unreadable(c, e.value());
      throw;
    }
    if (!item) break;
    py::object opcode = ops::item(item, py::int_(0)), arg = ops::item(item, py::int_(1));
    std::string op = py::cast<std::string>(opcode.attr("name"));

    if (op == "PROTO") {
      proto = static_cast<long>(memo_index(c, arg));
    } else if (pushes_text(op)) {
      stack.push(Slot{Slot::text, arg});
      continue;
    } else if (op == "MEMOIZE") {
      stack.memo_put_next(stack.top());
      continue;
    } else if (op == "PUT" || op == "BINPUT" || op == "LONG_BINPUT") {
      stack.memo_put(memo_index(c, arg), stack.top());
      continue;
    } else if (op == "GET" || op == "BINGET" || op == "LONG_BINGET") {
      stack.push(stack.memo_get(memo_index(c, arg)));
      continue;
    } else if (op == "DUP") {
      stack.push(stack.top());
      continue;
    } else if (op == "GLOBAL" || op == "INST") {
      // genops gives "module name": the two lines of the opcode's argument.
      py::tuple parts = py::tuple(arg.attr("partition")(" "));
      if (!ops::truthy(parts[1])) unreadable(c);
      add(parts[0], parts[2]);
    } else if (op == "STACK_GLOBAL") {
      Slot name = stack.pop(), module = stack.pop();
      if (module.kind != Slot::text || name.kind != Slot::text)
        raise(c.name("MTDFormatError"),
              "The payload computes the name of a global while it loads; its imports cannot be listed.");
      add(module.value, name.value);
      stack.push(Slot{});
      continue;
    } else if (op == "EXT1" || op == "EXT2" || op == "EXT4") {
      py::object pair = inverted_registry.attr("get")(arg);
      if (pair.is_none())
        raise(c.name("MTDFormatError"), message("The payload uses extension code ", arg, ", which is not registered."));
      add(ops::item(pair, py::int_(0)), ops::item(pair, py::int_(1)));
    }
    apply_stack_effect(stack, opcode, markobject);
  }

  PyObject* listed = PySequence_List(names.ptr());
  if (listed == nullptr) throw py::error_already_set();
  auto sorted = py::reinterpret_steal<py::list>(listed);
  sorted.attr("sort")();
  return sorted;
}

}  // namespace zemlon::dump
