/*
 * Checks that a separate program can build against the collision header and round-trip one
 * disabled pair.
 */
#include <cstdio>
#include <yarvel/collision.hpp>

int main() {
  const auto pairs = yarvel::parseSrdfDisabledCollisions(
      yarvel::srdfText("consumer", {{"base", "tool", "Never"}}));
  if (pairs.size() != 1 || pairs[0].reason != "Never") return 1;
  std::puts("consumer: find_package(yarvel COMPONENTS collision) works");
  return 0;
}
