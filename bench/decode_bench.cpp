// Start-body decoding throughput: a typical body, and a 1 MiB body that is almost all one
// member the decoder skips.
#include <benchmark/benchmark.h>

#include <string>
#include <variant>

#include "api/request/decode_start_params.hpp"

namespace {

void decode(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    auto result = keso::decode_start_params(body);
    if (!std::holds_alternative<keso::StartParams>(result)) {
      state.SkipWithError("body did not decode");
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}

void BM_DecodeTypical(benchmark::State& state) {
  static const std::string body = R"({"path":"C:\\Program Files\\Tools\\app.exe","arg":"--config=C:\\data\\run.json"})";
  decode(state, body);
}
BENCHMARK(BM_DecodeTypical);

// Records of strings, numbers and literals, nested a few levels, the way an unexpected
// client-side member might look.
std::string large_body() {
  std::string body = R"({"path":"C:\\tools\\app.exe","extra":[)";
  for (int i = 0; body.size() < (1u << 20) - 200; ++i) {
    if (i) body += ',';
    body += R"({"id":)" + std::to_string(i) + R"(,"name":"item \"number\" )" + std::to_string(i) +
            R"(","score":-12.5e-3,"tags":["alpha","beta","gamma\u00e9"],"ok":true,"next":null,)"
            R"("text":"Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor."})";
  }
  body += R"(],"arg":"--run"})";
  return body;
}

void BM_DecodeLargeSkippedMember(benchmark::State& state) {
  static const std::string body = large_body();
  decode(state, body);
}
BENCHMARK(BM_DecodeLargeSkippedMember);

}  // namespace
