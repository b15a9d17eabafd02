// Reports the arguments it received on standard error: their count, then each one in hex.
#include <unistd.h>

#include <string>

int main(int argc, char** argv) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = std::to_string(argc - 1) + "\n";
  for (int i = 1; i < argc; ++i) {
    for (const char* p = argv[i]; *p; ++p) {
      out.push_back(digits[static_cast<unsigned char>(*p) >> 4]);
      out.push_back(digits[*p & 15]);
    }
    out.push_back('\n');
  }
  return write(2, out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 1;
}
