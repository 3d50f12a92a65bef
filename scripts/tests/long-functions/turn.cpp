// Fixture for the function-length check, run with --limit 5: the functions
// marked "// long" are over it, the rest are not.
#include <string>

namespace fixture {

int long_free_function(int a) {  // long
  int b = a + 1;
  int c = b + 1;
  int d = c + 1;
  return d;
}

int five_lines(int a) {
  int b = a + 1;
  int c = b + 1;
  return c;
}

struct Holder {
  Holder(int a, std::string b)  // long
      : a_(a),
        b_{std::move(b)} {
    a_ += 1;
    a_ += 2;
  }
  auto trailing(int x) const noexcept -> int {  // long
    // "}" in a comment and a string do not close it: "{"
    std::string brace = "}";
    x += 1;
    return x;
  }
  int a_;
  std::string b_;
};

// A lambda and the blocks of if, for and catch count towards their function.
int holds_a_lambda(int n) {  // long
  auto twice = [](int v) {
    return v * 2;
  };
  for (int i = 0; i < n; ++i) {
    if (i > 2) {
      n = twice(n);
    }
  }
  try {
    n += 1;
  } catch (...) {
    n = 0;
  }
  return n;
}

}  // namespace fixture
