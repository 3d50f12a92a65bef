// The fixture's one library.
enum class Kind { Plain };
struct Store {
  void append(int value);
};
