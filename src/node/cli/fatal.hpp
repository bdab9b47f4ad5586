#pragma once
// Fatal errors of the command line: conditions that end a command without an explanation of its own
// (a key pair that cannot be generated, an argument that is not text). The message, followed by ": "
// and the underlying error's text when there is one, goes to standard error and the command ends at
// once; the entry point then reports the failed run and the process exits with a non-zero status.
// Every other failure a command reports itself on the console and returns normally (status 0),
// except one that must not pass for a success (a validator that did not start, a transfer the node
// did not take): that command prints its own lines and then ends through fatal_reported().

#include <functional>
#include <string_view>

#include "common/error.hpp"

namespace veko {

inline constexpr std::string_view kFatalThreadStart = "Error al inicializar el hilo principal de VEKO";
inline constexpr std::string_view kFatalRunFailed = "Error en la ejecución del nodo VEKO";
inline constexpr std::string_view kFatalInvalidArgument = "Argumento de la línea de comandos no válido";

// A command that has already said on the console why it failed ends here with nothing more printed.
[[noreturn]] void fatal_reported();
[[noreturn]] void fatal(std::string_view message);
[[noreturn]] void fatal(std::string_view message, std::string_view detail);
template <HasMessage E>
[[noreturn]] void fatal(std::string_view message, const E& error) {
  fatal(message, std::string_view(error.message()));
}

// Runs a command to its end. Returns false when it ended through fatal() or an exception escaped
// it (reported on standard error like a fatal error); true otherwise. Stack objects of the command,
// secrets included, are released on the way out either way.
[[nodiscard]] bool run_until_fatal(const std::function<void()>& command);

}  // namespace veko
