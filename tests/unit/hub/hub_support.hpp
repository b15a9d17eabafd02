#pragma once
// A hub of the test's own.
#include <gtest/gtest.h>

#include <memory>

#include "hub/hub.hpp"
#include "test_support.hpp"

namespace keso::test {

inline std::unique_ptr<Hub> make_hub(HubOptions options = {}) {
  auto made = Hub::create(options);
  if (!std::holds_alternative<std::unique_ptr<Hub>>(made)) {
    ADD_FAILURE() << "no hub: error " << std::get<std::uint32_t>(made);
    std::abort();
  }
  return std::move(std::get<std::unique_ptr<Hub>>(made));
}

}  // namespace keso::test
