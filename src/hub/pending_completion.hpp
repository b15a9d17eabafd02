#pragma once
// A coroutine's completion, kept by what will resume it (a move-only handler behind one type).
#include <memory>
#include <utility>

namespace keso {

template <typename... Args>
class PendingCompletion {
 public:
  template <typename Handler>
  void keep(Handler handler) {
    kept_ = std::make_unique<Kept<Handler>>(std::move(handler));
  }
  bool is_pending() const { return kept_ != nullptr; }
  // Resumes it at once, on the caller's thread: the caller is on the coroutine's strand, and a
  // turn of the runtime's own would cost a pass of its reactor. Nothing when none is kept.
  void complete(Args... args) {
    if (auto kept = std::move(kept_)) kept->complete(std::move(args)...);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void complete(Args... args) = 0;
  };
  template <typename Handler>
  struct Kept final : Base {
    explicit Kept(Handler h) : handler(std::move(h)) {}
    void complete(Args... args) override { std::move(handler)(std::move(args)...); }
    Handler handler;
  };
  std::unique_ptr<Base> kept_;
};

}  // namespace keso
