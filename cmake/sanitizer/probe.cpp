// A program that commits one fault on purpose, named by its argument, so the sanitizer build's tests can show that
// each kind of report fails the process that made it.
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct Shape {
  virtual ~Shape() = default;
  virtual int sides() const { return 0; }
};
struct Other {
  virtual ~Other() = default;
  virtual int weight() const { return 1; }
};

volatile int sink;

// Its leak is listed in lsan.supp by this name, so the probe shows that the list is read.
extern "C" __attribute__((noinline)) void murmia_probe_listed_leak(int argc) {
  int* kept = new int[16];
  kept[0] = argc;
  sink = kept[0];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string fault = argc > 1 ? argv[1] : "";
  if (fault == "heap-overflow") {
    // A size known only at run time, so the read past the end is AddressSanitizer's to find.
    const std::size_t size = 6 + static_cast<std::size_t>(argc);
    char* bytes = new char[size];
    std::memset(bytes, 0, size);
    sink = bytes[size];
    delete[] bytes;
  } else if (fault == "use-after-free") {
    int* value = new int(7);
    delete value;
    sink = *value;
  } else if (fault == "signed-overflow") {
    volatile int large = INT_MAX;
    sink = large + argc;
  } else if (fault == "wrong-dynamic-type") {
    Other other;
    Shape* shape = reinterpret_cast<Shape*>(&other);
    sink = shape->sides();
  } else if (fault == "leak") {
    int* lost = new int[64];
    lost[0] = argc;
    sink = lost[0];
    lost = nullptr;
  } else if (fault == "listed-leak") {
    murmia_probe_listed_leak(argc);
  } else {
    std::fprintf(stderr, "probe: unknown fault\n");
    return 2;
  }
  std::printf("probe: %s went unreported\n", fault.c_str());
  return 0;
}
