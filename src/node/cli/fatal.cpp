#include "node/cli/fatal.hpp"

#include <cstdio>
#include <exception>
#include <string>

#include <fmt/format.h>

namespace veko {
namespace {

// Unwinds the command thread to run_until_fatal. Not an error value: nothing catches it on the way.
struct FatalExit {};

void report(std::string_view text) {
  std::fflush(stdout);  // what the command printed before stays ahead of the report
  fmt::print(stderr, "{}\n", text);
  std::fflush(stderr);
}

}  // namespace

void fatal_reported() {
  std::fflush(stdout);
  throw FatalExit{};
}

void fatal(std::string_view message) {
  report(message);
  throw FatalExit{};
}

void fatal(std::string_view message, std::string_view detail) {
  report(fmt::format("{}: {}", message, detail));
  throw FatalExit{};
}

bool run_until_fatal(const std::function<void()>& command) {
  try {
    command();
    return true;
  } catch (const FatalExit&) {
    return false;
  } catch (const std::exception& e) {
    report(e.what());
    return false;
  } catch (...) {
    return false;
  }
}

}  // namespace veko
