// Per-thread memory of one engine call.
#include "curve/mos_utils/native_program.hpp"

#include <atomic>

namespace zemlon::mos_utils::native {

namespace {

std::atomic<std::uint64_t> next_call{1};

// The workspace the calling thread uses in the call numbered `call`; a thread
// of an earlier call (the caller's own thread lives on) finds a stale number.
thread_local std::uint64_t current_call = 0;
thread_local Workspace* current_workspace = nullptr;

}  // namespace

Workspace::Buffer::Buffer(Workspace& ws, std::size_t n) : ws_(ws) {
  if (ws.depth_ == ws.buffers_.size()) {
    ws.buffers_.emplace_back();
    ws.sizes_.push_back(0);
  }
  std::size_t d = ws.depth_;
  if (ws.sizes_[d] < n) {
    ws.buffers_[d].reset(new double[n]);
    ws.sizes_[d] = n;
  }
  data_ = ws.buffers_[d].get();
  ++ws.depth_;
}

void Workspace::Memo::clear() {
  keys.assign(kSlots, 0);
  index.assign(kSlots, -1);
  values.clear();
  count = 0;
}

Workspace::Memo& Workspace::memo(const Stage* stage) {
  auto [it, inserted] = memos_.try_emplace(stage);
  if (inserted) it->second.clear();
  return it->second;
}

Workspace& Workspace::current() {
  // Only the engine runs stages, always inside Workspaces::enter; a thread
  // that somehow has none gets a private one rather than another call's.
  if (!current_workspace || current_call == 0) {
    thread_local Workspace fallback;
    fallback.memos_.clear();
    return fallback;
  }
  return *current_workspace;
}

namespace {

// Workspaces of ended calls, kept for the next: their buffers are already
// mapped, which a new thread's first block would otherwise pay page by page.
std::mutex idle_mutex;
std::vector<std::unique_ptr<Workspace>>& idle() {
  static auto* kept = new std::vector<std::unique_ptr<Workspace>>();  // never destroyed: threads may outlive exit
  return *kept;
}

}  // namespace

Workspaces::Workspaces() : id_(next_call.fetch_add(1)) {}

Workspaces::~Workspaces() {
  std::lock_guard<std::mutex> lock(idle_mutex);
  for (auto& ws : all_) {
    ws->memos_.clear();  // they belong to this call's stages
    ws->depth_ = 0;
    if (idle().size() < 256) idle().push_back(std::move(ws));
  }
}

void Workspaces::enter() {
  if (current_call == id_) return;
  std::unique_ptr<Workspace> ws;
  {
    std::lock_guard<std::mutex> lock(idle_mutex);
    if (!idle().empty()) {
      ws = std::move(idle().back());
      idle().pop_back();
    }
  }
  if (!ws) ws = std::make_unique<Workspace>();
  Workspace* mine = ws.get();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    all_.push_back(std::move(ws));
  }
  current_workspace = mine;
  current_call = id_;
}

}  // namespace zemlon::mos_utils::native
