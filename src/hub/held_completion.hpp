#pragma once
// A coroutine's completion, held by what will resume it (a move-only handler behind one type).
#include <memory>
#include <utility>

namespace keso {

template <typename... Args>
class HeldCompletion {
 public:
  template <typename Handler>
  void hold(Handler handler) {
    held_ = std::make_unique<Held<Handler>>(std::move(handler));
  }
  bool holds() const { return held_ != nullptr; }
  // Resumes it at once, on the caller's thread: the caller is on the coroutine's strand, and a
  // turn of the runtime's own would cost a pass of its reactor. Nothing when none is held.
  void complete(Args... args) {
    if (auto held = std::move(held_)) held->complete(std::move(args)...);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void complete(Args... args) = 0;
  };
  template <typename Handler>
  struct Held final : Base {
    explicit Held(Handler h) : handler(std::move(h)) {}
    void complete(Args... args) override { std::move(handler)(std::move(args)...); }
    Handler handler;
  };
  std::unique_ptr<Base> held_;
};

}  // namespace keso
