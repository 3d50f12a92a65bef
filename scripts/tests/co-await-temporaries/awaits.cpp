// Statements the checker must flag (marked "flagged") and forms it must
// leave alone. Each flagged form crashes (a double free) when g++ 12 builds it.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The string members give it a non-trivial destructor, and as an aggregate it can be built
// straight from braces.
struct Payload {  // an aggregate with a destructor
  std::string thread_id;
  std::string turn_id;
};
struct Point {  // trivially destructible
  int x = 0;
  int y = 0;
};
// Has the same kind of member as Payload, but its constructor means it isn't an aggregate.
class Named {
 public:
  explicit Named(std::string name) : name_(std::move(name)) {}

 private:
  std::string name_;
};
using Names = std::vector<std::string>;

Event make_event(Payload payload);
Task<void> emit(Event event);
Task<int> count(Payload payload);
Task<int> count_ref(const Payload& payload);
Task<int> count_names(std::string first, std::vector<std::string> rest);
Task<int> count_point(Point point);
Task<int> run(std::function<int()> job);
Task<std::string> read();

// What these forms share is a temporary aggregate or a lambda with a captured string in the same
// full expression as a co_await, so it must live across the suspension.
Task<int> flagged(std::string s, Payload named) {
  co_await emit(make_event({s, s}));  // flagged
  co_await emit(make_event(Payload{s, s}));  // flagged
  int a = co_await count(Payload{.thread_id = s, .turn_id = s});  // flagged
  int b = co_await count_ref({s, s});  // flagged
  int c = co_await run([s] { return static_cast<int>(s.size()); });  // flagged
  int d = co_await run([copy = s, this] { return 1; });  // flagged
  Payload p = {co_await read(), s};  // flagged
  if (co_await count(named) > 0) co_return Payload{s, s}.thread_id.size();  // the condition is its own statement
  // The temporary needn't be an argument of the awaited call; sharing the expression is enough.
  int e = static_cast<int>(Payload{s, s}.turn_id.size()) + co_await count(named);  // flagged
  co_return a + b + c + d + e + static_cast<int>(p.thread_id.size());
}

Task<int> safe(std::string s, Payload named) {
  // The temporary payload is destroyed at the end of this statement, before the next one suspends.
  auto event = make_event({s, s});
  co_await emit(std::move(event));
  auto counting = count(Payload{s, s});
  int a = co_await std::move(counting);
  int b = co_await count(named);
  int c = co_await count(std::move(named));
  // Strings and vectors have constructors, so their temporaries aren't aggregates.
  int d = co_await count_names(std::string{s}, {});
  int e = co_await count_names(s, std::vector<std::string>{s, s});
  int f = co_await count_names(s, Names{s});
  int g = co_await count_point({1, 2});
  int h = co_await count_point(Point{3, 4});
  // Capturing by reference leaves the lambda with nothing to destroy.
  int i = co_await run([&s] { return static_cast<int>(s.size()); });
  int j = co_await run([this] { return 1; });
  std::vector<int> values{a, b};
  // Here the capture belongs to a named variable, and the await sees only a move from it.
  auto job = [s] { return static_cast<int>(s.size()); };
  int k = co_await run(std::move(job));
  if (co_await count(Payload{s, s}.thread_id.empty() ? named : named)) {  // flagged
    Named n{s};
  }
  for (const auto& name : co_await count_names(s, {})) {
    values.push_back(name);
  }
  co_return a + b + c + d + e + f + g + h + i + j + k + values[0];
}
